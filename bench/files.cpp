// Paths, descriptors and pipes.

#include "support/cost.h"
#include "support/harness.h"

namespace {

// Measures calls on paths, pipes and poll sets that are prepared beforehand, so that set-up and
// first-use costs stay out of the counts. The tests share only the number of rounds.
constexpr unsigned rounds = 200;

} // namespace

TEST_CASE(a_cached_path)
{
    constexpr const char* path = "/tmp/dir/file";
    sys::mkdir("/tmp/dir", 0755);
    REQUIRE_EQ(write_file(path, ""), 0);

    stat_record status;
    REQUIRE_EQ(sys::stat(path, &status), 0);
    report_cost("stat of three names", measure(rounds, [&] { sys::stat(path, &status); }), rounds,
                1300);
    report_cost("open and close of three names",
                measure(rounds, [&] { sys::close(sys::open(path, O_RDONLY)); }), rounds, 1600);
}

TEST_CASE(a_pipe_between_two_tasks)
{
    int ends[2];
    REQUIRE_EQ(sys::pipe(ends), 0);
    char* piece = map_anonymous(PIPE_BUF);
    spawn([&] {
        // Sends 201 pieces: one for the uncounted receive and 200 for the measured ones. With
        // fewer, the last read would wait for data that never comes.
        for (unsigned round = 0; round <= rounds; ++round)
            sys::write(ends[1], piece, PIPE_BUF);
    });

    auto receive = [&] { CHECK_EQ(sys::read(ends[0], piece, PIPE_BUF), PIPE_BUF); };
    receive();
    report_cost("pipe in 4 KB pieces, a byte", measure(rounds, receive), rounds * PIPE_BUF, 1.7);
}

TEST_CASE(polling_many_files)
{
    constexpr unsigned count = 200;
    poll_record records[count];
    int ends[2];
    for (poll_record& record : records) {
        REQUIRE_EQ(sys::pipe(ends), 0);
        record = {ends[0], POLLIN};
    }
    // After the loop, `ends` holds the last pipe, so only the last of the 200 records is ready.
    // Nobody reads the byte, so each of the 20 polls finds it again.
    sys::write(ends[1], "x", 1);

    auto poll = [&] { CHECK_EQ(sys::poll(records, count, -1), 1); };
    report_cost("poll of 200 pipes, the last ready", measure(20, poll), 20);
}
