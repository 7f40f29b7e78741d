// Unix sockets held only by messages queued on other Unix sockets: the collector frees cycles
// that nobody can read, spares what a process can still reach, and a long chain of them closes
// without nesting a release for each. And no error path leaves a socket, a buffer or a passed file
// behind.
// @module socket_family
// @ram 64
// @seconds 300

#include "support/memory.h"
#include "support/unix_sockets.h"

using namespace unix_test;

namespace {

constexpr int chain_length = 10000;
constexpr int senders_every = 1000;

// A release of any Unix socket runs the collector.
void release_a_socket()
{
    sys::close(sys::socket(AF_UNIX, SOCK_DGRAM, 0));
}

bool pipe_is_held(int reader)
{
    char byte;
    return sys::read(reader, &byte, 1) == -EAGAIN;
}

struct watched_pipe : pinned {
    watched_pipe()
    {
        REQUIRE_EQ(sys::pipe(ends), 0);
        sys::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    }
    ~watched_pipe() { sys::close(ends[0]); }

    int ends[2];
};

// Each end holds the other in a message, and one of them holds the pipe's write end too.
void queue_on_each_other(int one, int other, int writer)
{
    passed_files<2> first{one, writer};
    passed_files<1> second{other};
    CHECK_EQ(send_files(one, first), 1);
    CHECK_EQ(send_files(other, second), 1);
}

int received_descriptor(int descriptor)
{
    struct {
        cmsghdr header;
        int files[2];
    } control = {};
    char byte;
    message received{&byte, 1, &control, sizeof control};
    if (sys::recvmsg(descriptor, &received.header, MSG_DONTWAIT) != 1)
        return -1;
    for (u32 index = 1; index < (control.header.cmsg_len - sizeof(cmsghdr)) / sizeof(int); ++index)
        sys::close(control.files[index]);
    return control.files[0];
}

} // namespace

TEST_CASE_IN_INIT(the_counters_load)
{
    REQUIRE_EQ(load_module("socket_family"), 0);
}

TEST_CASE(an_unreachable_cycle_is_collected)
{
    nothing_left after;
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        watched_pipe pipe;
        int ends[2];
        REQUIRE_EQ(sys::socketpair(AF_UNIX, type, 0, ends), 0);
        queue_on_each_other(ends[0], ends[1], pipe.ends[1]);
        for (int descriptor : {ends[0], ends[1], pipe.ends[1]})
            sys::close(descriptor);
        CHECK(pipe_is_held(pipe.ends[0]), "type %d", type);
        release_a_socket();
        CHECK(reads_end_of_file(pipe.ends[0]), "type %d", type);
    }
}

TEST_CASE(a_socket_still_open_is_never_collected)
{
    nothing_left after;
    watched_pipe pipe;
    int ends[2];
    REQUIRE_EQ(sys::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    queue_on_each_other(ends[0], ends[1], pipe.ends[1]);
    sys::close(pipe.ends[1]);
    sys::close(ends[1]);
    release_a_socket();
    CHECK(pipe_is_held(pipe.ends[0]));

    // What the open end holds can still be read, and holds the rest.
    int other = received_descriptor(ends[0]);
    CHECK(other >= 0);
    release_a_socket();
    CHECK(pipe_is_held(pipe.ends[0]));
    int again = received_descriptor(other);
    CHECK(again >= 0);
    for (int descriptor : {ends[0], other, again})
        sys::close(descriptor);
    CHECK(reads_end_of_file(pipe.ends[0]));
}

TEST_CASE(a_listener_held_in_a_message_is_collected_with_its_connections)
{
    nothing_left after;
    name where{"@held"};
    int server = sys::socket(AF_UNIX, SOCK_STREAM, 0);
    REQUIRE_EQ(sys::bind(server, where.get(), where.length), 0);
    REQUIRE_EQ(sys::listen(server, 5), 0);
    int client = sys::socket(AF_UNIX, SOCK_STREAM, 0);
    REQUIRE_EQ(sys::connect(client, where.get(), where.length), 0);

    // The listener's only holder is a message on the connection it has not accepted.
    watched_pipe pipe;
    passed_files<2> held{server, pipe.ends[1]};
    CHECK_EQ(send_files(client, held), 1);
    for (int descriptor : {server, client, pipe.ends[1]})
        sys::close(descriptor);
    release_a_socket();
    CHECK(reads_end_of_file(pipe.ends[0]));
}

TEST_CASE(a_long_chain_of_sockets_closes)
{
    // Each socket holds the next in a message, so the first one holds all of them.
    write_setting("/proc/sys/fs/file-max", "30000");
    nothing_left after;
    long sockets = counter("sockets: used ");
    int sender = -1;
    int held = -1;
    for (int link = 0; link < chain_length; ++link) {
        // A sender pays for what it has queued, until the chain is freed.
        if (link % senders_every == 0) {
            sys::close(sender);
            sender = sys::socket(AF_UNIX, SOCK_DGRAM, 0);
        }
        int holder = sys::socket(AF_UNIX, SOCK_DGRAM, 0);
        REQUIRE(holder >= 0, "at %d: %d", link, holder);
        name any;
        REQUIRE_EQ(sys::bind(holder, any.get(), any.length), 0);
        if (held >= 0) {
            unix_socket_address address;
            int length = sizeof address;
            REQUIRE_EQ(sys::getsockname(holder, &address, &length), 0);
            passed_files<1> next{held};
            char byte = 'c';
            message sent{&byte, 1, &next, sizeof next};
            sent.header.name = address_of(&address);
            sent.header.name_len = length;
            REQUIRE_EQ(sys::sendmsg(sender, &sent.header, 0), 1, "at %d", link);
            sys::close(held);
        }
        held = holder;
    }
    CHECK_EQ(counter("sockets: used "), sockets + chain_length + 1);
    sys::close(held);
    CHECK_EQ(counter("sockets: used "), sockets + 1);
    sys::close(sender);
    write_setting("/proc/sys/fs/file-max", "4096");
}

TEST_CASE(a_retry_delay_of_none_does_not_hang_the_timers)
{
    nothing_left after;
    CHECK(file_text("/proc/sys/net/unix/destroy_delay") == "10\n");
    CHECK(file_text("/proc/sys/net/unix/delete_delay") == "1\n");
    write_setting("/proc/sys/net/unix/destroy_delay", "0");
    write_setting("/proc/sys/net/unix/delete_delay", "0");
    // The closed end's record waits for its peer to let go of it.
    socket_pair pair{SOCK_STREAM};
    pair.close(0);
    long before = ticks();
    sleep_ms(50);
    CHECK(ticks() - before >= 5);
    CHECK_EQ(listed_socks(), after.socks + 1);
    pair.close(1);
    write_setting("/proc/sys/net/unix/destroy_delay", "10");
    write_setting("/proc/sys/net/unix/delete_delay", "1");
}

TEST_CASE(nothing_leaks_when_memory_runs_out)
{
    nothing_left after;
    auto pass_both_ends = [] {
        int ends[2];
        if (sys::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) < 0)
            return false;
        passed_files<2> both{ends[0], ends[1]};
        bool whole = send_files(ends[0], both) == 1;
        int passed = whole ? received_descriptor(ends[1]) : -1;
        sys::close(passed);
        sys::close(ends[0]);
        sys::close(ends[1]);
        return passed >= 0;
    };
    auto connect_and_accept = [] {
        name where{"@failing"};
        int server = sys::socket(AF_UNIX, SOCK_STREAM, 0);
        int client = sys::socket(AF_UNIX, SOCK_STREAM, 0);
        bool whole =
            server >= 0 && client >= 0 && sys::bind(server, where.get(), where.length) == 0 &&
            sys::listen(server, 1) == 0 && sys::connect(client, where.get(), where.length) == 0;
        int accepted = whole ? sys::accept(server, nullptr, nullptr) : -1;
        for (int descriptor : {server, client, accepted})
            if (descriptor >= 0)
                sys::close(descriptor);
        return accepted >= 0;
    };
    for (const char* function : {"kmalloc", "kmem_cache_alloc"}) {
        fail_each_call(function, pass_both_ends);
        fail_each_call(function, connect_and_accept);
    }
}
