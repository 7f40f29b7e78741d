// Moving data through a pseudo-terminal pair.

#include "support/cost.h"
#include "support/terminal.h"

namespace {

// Measures bytes moving through a pseudo-terminal: bulk writes in either direction under raw,
// output-processing and line-editing modes, and a one-byte echo. In each case a spawned process
// serves the other end, one exchange goes unmeasured first, and the process is killed afterwards.
char block[64 * KB];

// From the slave to a process that reads the master, or the other way.
void report_transfer(const char* name, bool to_slave, modes processing, budget limit = 0)
{
    constexpr unsigned rounds = 16;
    pty_pair pair;
    make_raw(pair.slave, processing);
    make_blocking(pair.master);
    make_blocking(pair.slave);
    // A newline at offsets 63, 127 and so on gives line editing complete lines to hand over, and
    // gives ONLCR one expansion in every 64 bytes.
    for (size_t at = 0; at < sizeof block; ++at)
        block[at] = at % 64 == 63 ? '\n' : 'x';

    pid_t reader = spawn([&] {
        while (sys::read(to_slave ? pair.slave : pair.master, block, sizeof block) > 0) {
        }
    });
    auto write = [&] { sys::write(to_slave ? pair.master : pair.slave, block, sizeof block); };
    write();
    report_cost(name, measure(rounds, write), rounds * sizeof block, limit);
    // The reader has inherited both ends, so it would never see the terminal close and has to be
    // killed.
    sys::kill(reader, SIGKILL);
    wait_for(reader);
}

} // namespace

TEST_CASE(bulk)
{
    report_transfer("raw pseudo-terminal, a byte", true, {}, 4);
    report_transfer("processed terminal output, a byte", false, {.output = OPOST | ONLCR});
    report_transfer("edited terminal input, a byte", true, {.local = ICANON});
}

TEST_CASE(round_trip)
{
    constexpr unsigned rounds = 1000;
    pty_pair pair;
    make_raw(pair.slave);
    make_blocking(pair.master);
    make_blocking(pair.slave);
    pid_t mirror = spawn([&] {
        while (sys::read(pair.slave, block, 1) == 1)
            sys::write(pair.slave, block, 1);
    });
    auto exchange = [&] {
        sys::write(pair.master, block, 1);
        sys::read(pair.master, block, 1);
    };
    exchange();
    report_cost("pseudo-terminal round trip of one byte", measure(rounds, exchange), rounds);
    sys::kill(mirror, SIGKILL);
    wait_for(mirror);
}
