// A process's directory in /proc, and who may look into it.
// @helper stop_at_once

#include "abi/ptrace.h"
#include "files.h"
#include "runtime/ipc.h"
#include "support/memory.h"
#include "support/tasks.h"

namespace {

// Checks the per-process directories of /proc by bringing a child into a known state, stopping it
// there and comparing its files with what was set up. `subject` does the bringing and stopping:
// its constructor returns only once the child has stopped, so the files hold still while they are
// read, and its destructor kills the child. What exists before the fork, such as mappings and
// descriptors, is inherited and can be compared between parent and child. The access cases turn
// themselves or a further child into an ordinary user, as root would pass too many of the checks.
constexpr const char* helper = "/bin/stop_at_once";
constexpr pid_t flusher = 2;

formatted path_of(pid_t pid, const char* name)
{
    return formatted("/proc/%d/%s", pid, name);
}

// A child that does `prepare`, and then stops until it is killed.
class subject : pinned {
public:
    // `prepare` may execute a program and then never returns, so the SIGSTOP here is not reached.
    // Such a program has to stop by itself, or the wait below would not see a stopped child.
    explicit subject(auto prepare)
        : pid_(spawn([&] {
              prepare();
              sys::kill(sys::getpid(), SIGSTOP);
          }))
    {
        // WUNTRACED makes the wait return on a stop and not only on an exit.
        wait_for(pid_, WUNTRACED);
    }

    ~subject() { kill_and_reap(pid_); }

    operator pid_t() const { return pid_; }
    formatted path(const char* name) const { return path_of(pid_, name); }
    std::string_view text(const char* name) const { return file_text(path(name)); }

private:
    pid_t pid_;
};

// Returns only when execve fails, so the check is reached in that case alone. The strings are what
// the cmdline and environ files are compared with.
void execute(const char* program, const char* second_argument = "b")
{
    const char* const arguments[] = {"a", second_argument, nullptr};
    const char* const variables[] = {"SECRET=1", "B=2", nullptr};
    CHECK_EQ(sys::execve(program, arguments, variables), 0);
}

// The group goes first: once the user is no longer root, setgid would be refused.
void become(uid_t user)
{
    sys::setgid(user);
    sys::setuid(user);
}

// `source` becomes the offset in the file. For a mem file that is an address in the process; for
// an ordinary file a null pointer means its start.
char* map_memory(int file, const void* source, unsigned protection, size_t size = page_size)
{
    return pointer_to<char>(sys::mmap(0, size, protection, MAP_SHARED, file, address_of(source)));
}

} // namespace

TEST_CASE(a_program_shows_how_it_was_started)
{
    using namespace std::string_view_literals;
    // Holds a backslash and a newline, either of which would spoil the lines of the status file if
    // shown as it is.
    constexpr const char* odd_name = "/tmp/a\\b\nc";
    REQUIRE_EQ(sys::link(helper, odd_name), 0);
    subject child{[&] { execute(odd_name); }};
    CHECK_EQ(names_in(child.path("")),
             ". .. maps statm stat cmdline environ fd exe root cwd mem status ");
    // The sv suffix keeps the zero byte inside the text; a plain literal would be taken to end
    // there.
    CHECK_EQ(child.text("cmdline"), "a\0b"sv);
    CHECK_EQ(child.text("environ"), "SECRET=1\0B=2"sv);
    // The name is that of the file executed, not argument 0, which is "a". Its backslash shows as
    // two and its newline as a backslash and an n.
    CHECK(child.text("status").starts_with("Name:\ta\\\\b\\nc\nState:\tT (stopped)\n"));
    CHECK_EQ(target_of(child.path("exe")), odd_name);
    CHECK_EQ(target_of("/proc/self"), formatted("%ld", sys::getpid()));

    std::string long_argument(3500, 'x');
    subject talkative{[&] { execute(helper, long_argument.c_str()); }};
    // Skips "a" and its terminator.
    CHECK(talkative.text("cmdline").substr(2) == long_argument);

    // Without its last terminator the command line runs on to the next one.
    REQUIRE(environment[0]);
    std::string joined = std::string(file_text("/proc/self/cmdline")) + "X" + environment[0];
    // The first environment string lies right behind the last argument. With the terminator
    // between them overwritten, the text goes on through that string. Only the child's copy of the
    // memory changes.
    subject rewritten{[] {
        char* last = const_cast<char*>(program_arguments.back());
        last[std::string_view(last).size()] = 'X';
    }};
    CHECK_EQ(rewritten.text("cmdline"), joined);
}

TEST_CASE(status_and_stat)
{
    subject child{[] {
        constexpr gid_t groups[] = {7, 8, 9};
        sys::setsid();
        sys::nice(5);
        // Groups and group ids are set while the child is still root; after setresuid it could not
        // change them.
        sys::setgroups(std::size(groups), groups);
        sys::setresgid(4, 5, 6);
        sys::setresuid(1, 2, 3);
        handle_signal(SIGHUP, [](int) {});
        set_disposition(SIGINT, SIG_IGN);
        change_blocked(SIG_SETMASK, signal_set::of(SIGQUIT, SIGILL, 32, 127));
        // Blocked just before, so the signal stays pending and does not end the child.
        sys::kill(sys::getpid(), SIGQUIT);
        sys::alarm(10);
    }};
    pid_t pid = child;
    // The fourth number is the id used for files, which follows the effective one: 2 for the user,
    // 5 for the group.
    CHECK_CONTAINS(child.text("status"),
                   formatted("\nPid:\t%d\nPPid:\t%ld\nUid:\t1\t2\t3\t2\nGid:\t4\t5\t6\t5\n"
                             "Groups:\t7 8 9 \nVmSize:\t",
                             pid, sys::getpid()));
    // Signal n is bit n - 1. Blocked are 3, 4, 32 and 127: 4 + 8 give the c at the end, 32 gives
    // the 8 seven digits before it and 127 the leading 4.
    CHECK_CONTAINS(child.text("status"), " kB\nSigPnd:\t00000000000000000000000000000004\n"
                                         "SigBlk:\t4000000000000000000000008000000c\n"
                                         "SigIgn:\t00000000000000000000000000000002\n"
                                         "SigCgt:\t00000000000000000000000000000001\n"
                                         "CapInh:\t00000000fffffeff\nCapPrm:\t0000000000000000\n");
    long size = number_after(child.text("status"), "VmSize:") * KB;

    // Lets the alarm run down. Of its 1000 ticks about 100 pass, hence 890 to 900 in field 20.
    sleep_ms(1000);
    std::string_view stat = child.text("stat");
    CHECK_EQ(count_words(stat), 39);
    CHECK_CONTAINS(stat, formatted(") T %ld %d %d 0 -1 ", sys::getpid(), pid, pid));
    // The child is a fork with the same stack layout and stopped some calls deeper, so its stack
    // pointer lies within a page below this address.
    const long here = address_of(&stat);
    // Positions count from 0. Field 29, the instruction pointer, must lie between the code bounds
    // in 25 and 26. Field 31 has the low 31 bits of the blocked set, so signal 32 is missing and
    // 0xc is left. The range of field 34 leaves out INT32_MIN, which `number_at` gives when there
    // is no number.
    const struct {
        int index;
        long lowest, highest;
    } fields[] = {{0, pid, pid},
                  {18, 5, 5},
                  {20, 890, 900},
                  {22, size, size},
                  {28, here - long(page_size), here},
                  {29, number_at(stat, 25), number_at(stat, 26)},
                  {30, 4, 4},
                  {31, 0xc, 0xc},
                  {32, 2, 2},
                  {33, 1, 1},
                  {34, INT32_MIN + 1, -1},
                  {37, SIGCHLD, SIGCHLD}};
    for (auto [index, lowest, highest] : fields)
        CHECK_RANGE(number_at(stat, index), lowest, highest, "field %d", index);
}

TEST_CASE(statm_counts_pages)
{
    // Size, resident, shared, text, library, data and dirty.
    constexpr int growth[] = {8, 8, 0, 0, 3, 5, 8};
    constexpr address_t among_libraries = 0x70000000;
    file_text("/proc/self/statm");
    char before[64] = {}, after[64] = {};
    // The second round overwrites the figures of the first, so what grows only once is not
    // counted.
    for (int round = 0; round < 2; ++round) {
        read_file("/proc/self/statm", before);
        map_stamped(5 * page_size, 0);
        stamp_pages(pointer_to<char>(
                        sys::mmap(among_libraries, 3 * page_size, read_write, anonymous, -1, 0)),
                    3 * page_size, 0);
        read_file("/proc/self/statm", after);
    }
    for (int index = 0; int pages : growth) {
        CHECK_EQ(number_at(after, index) - number_at(before, index), pages, "field %d", index);
        ++index;
    }
}

TEST_CASE(kernel_threads_and_zombies)
{
    // No memory lines stand between the groups and the signals, because a kernel thread has no
    // memory of its own.
    CHECK_CONTAINS(file_text(path_of(flusher, "status")), "Groups:\t\nSigPnd:");
    CHECK_EQ(file_text(path_of(flusher, "statm")), "0 0 0 0 0 0 0\n");
    CHECK_EQ(count_words(file_text(path_of(flusher, "stat"))), 39);
    for (const char* name : {"cmdline", "environ", "maps"})
        CHECK_EQ(try_reading(path_of(flusher, name)), 0, "%s", name);
    CHECK_EQ(target_of(path_of(flusher, "exe")), "-2");

    // Yields first, so that the parent can open the three files while the child is alive. After
    // the sleep it has exited but is not yet reaped.
    pid_t child = spawn([] { let_others_run(); });
    descriptor status{sys::open(path_of(child, "status"), O_RDONLY)};
    descriptor maps{sys::open(path_of(child, "maps"), O_RDONLY)};
    descriptor files{sys::open(path_of(child, "fd"), O_RDONLY)};
    sleep_ms(100);
    char bytes[100];
    CHECK_EQ(sys::read(status, bytes, 1), -EIO);
    CHECK_EQ(sys::read(maps, bytes, 1), 0);
    CHECK_EQ(target_of(path_of(child, "cwd")), "-13");
    wait_for(child);
    CHECK_EQ(sys::read(status, bytes, 1), -EIO);
    // The open file gives an empty map for a zombie and an error once the process is reaped.
    CHECK_EQ(sys::read(maps, bytes, 1), -EINVAL);
    CHECK_EQ(sys::getdents(files, bytes, sizeof bytes), 12 + 16, "only the dots");
}

TEST_CASE(secrets_are_for_the_owner_of_a_dumpable_process)
{
    // The files are opened by root, so that only the check of each read is in the way.
    const struct {
        // Only the first row may be looked into. The second has the right user, but changing ids
        // without a new program leaves it not dumpable. The third is dumpable and belongs to
        // somebody else.
        void (*prepare)();
        bool visible;
    } rows[] = {
        {[] { become(ordinary_user), execute(helper); }, true},
        {[] { become(ordinary_user); }, false},
        {[] { become(ordinary_user + 1), execute(helper); }, false},
    };
    for (auto [prepare, visible] : rows) {
        subject child{prepare};
        descriptor environment{sys::open(child.path("environ"), O_RDONLY)};
        descriptor files{sys::open(child.path("fd"), O_RDONLY)};
        in_child([&] {
            become(ordinary_user);
            char byte;
            // The file was already open, so the read itself must refuse. A fresh attempt fails
            // with a different error.
            CHECK_EQ(sys::read(environment, &byte, 1), visible ? 1 : -EIO);
            CHECK_EQ(try_reading(child.path("environ")), visible ? 1 : -EACCES);
            CHECK_EQ(target_of(child.path("cwd")), visible ? "/" : "-13");
            CHECK_EQ(target_of(child.path("fd/0")), visible ? "/dev/console" : "-13");
            // These stay readable for everybody, whatever the row.
            for (const char* name : {"status", "stat", "statm", "cmdline", "maps"})
                CHECK_EQ(try_reading(child.path(name)), 1, "%s", name);
        });
    }
}

TEST_CASE(rights_end_when_the_process_gains_privileges)
{
    constexpr const char* privileged = "/tmp/privileged";
    REQUIRE_EQ(run_program({"/bin/cp", helper, privileged}), 0);
    sys::chmod(privileged, S_ISUID | 0755);
    // From here on the case itself is the ordinary user. Copying and setting the mode had to come
    // first, so that the program belongs to root.
    become(ordinary_user);
    // The helper stops at once. When continued, it goes on to the program named by its second
    // argument.
    subject child{[] { execute(helper, privileged); }};
    descriptor files{sys::open(child.path("fd"), O_RDONLY)};
    // Keeps the directory as a starting point, so that "0" is looked up afresh each time without
    // passing through the path again.
    REQUIRE_EQ(sys::fchdir(files), 0);
    CHECK_EQ(target_of("0"), "/dev/console");

    sys::kill(child, SIGCONT);
    wait_for(child, WUNTRACED);
    // The real user stays 500 while the effective one is now root.
    CHECK_CONTAINS(child.text("status"), "Uid:\t500\t0\t");
    CHECK_EQ(target_of("0"), "-13");
}

TEST_CASE(links_do_not_lead_out_of_the_root)
{
    REQUIRE_EQ(sys::chroot("/proc"), 0);
    CHECK_EQ(target_of("/self/root"), "/");
    // The root of process 1 is still the real one, so following the link would lead out of the new
    // root.
    CHECK_EQ(sys::chdir("/1/root"), -EACCES);
    CHECK_EQ(sys::open("/1/fd/0", O_RDONLY), -EACCES);
}

TEST_CASE(descriptor_links)
{
    int ends[2];
    sys::pipe(ends);
    sys::dup2(ends[0], 7);
    sys::dup2(sys::creat("/tmp/gone", 0644), 1023);
    sys::write(1023, "kept", 4);
    sys::unlink("/tmp/gone");
    REQUIRE_EQ(sys::chdir("/proc/self/fd"), 0);

    // 3 and 4 are the pipe, 5 is the descriptor from creat, and 6 is the directory being listed.
    CHECK_EQ(names_in("."), ". .. 0 1 2 3 4 5 6 7 1023 ");
    stat_record pipe;
    sys::fstat(7, &pipe);
    // Leading zeros are accepted, and the link is the one of descriptor 7.
    CHECK_EQ(target_of("007"), formatted("pipe:[%u]", pipe.inode_number));
    CHECK_EQ(attributes_of("7").mode, S_IFLNK | 0500);
    // Owner bits follow the open mode: the read end of the pipe has read, the file from creat has
    // write.
    CHECK_EQ(attributes_of("1023").mode, S_IFLNK | 0300);
    // Opened anew through the link, so reading starts at the beginning and works although the file
    // has no name left and descriptor 1023 can only write.
    CHECK_EQ(file_text("1023"), "kept");
    // 65543 is 65536 + 7 and would turn into the open 7 if cut to 16 bits. 1024 is one past the
    // highest descriptor used above.
    for (const char* name : {"8", "7x", "1024", "40000", "65543"})
        CHECK_EQ(target_of(name), "-2", "%s", name);

    // readlink adds no terminator; the third byte stays zero and serves as one.
    char cut[3] = {};
    CHECK_EQ(sys::readlink("7", cut, 2), 2);
    CHECK_EQ(cut, "pi");
}

TEST_CASE(maps)
{
    constexpr address_t place = 0x10000;
    descriptor file{sys::open(helper, O_RDONLY)};
    // Mapped before the fork, so that the child has the same ranges. The offset of one page shows
    // up as 00001000.
    sys::mmap(place, page_size, PROT_READ | PROT_EXEC, MAP_SHARED | MAP_FIXED, file, page_size);
    sys::mmap(2 * place, place, read_write, anonymous | MAP_FIXED, -1, 0);
    formatted first("00010000-00011000 r-xs 00001000 01:00 %-11u%s\n",
                    attributes_of(helper).inode_number, helper);

    char own[1024] = {}, other[1024] = {};
    subject child{[] {}};
    sys::read(sys::open("/proc/self/maps", O_RDONLY), own, sizeof own);
    sys::read(sys::open(child.path("maps"), O_RDONLY), other, sizeof other);
    // One read of another process's map ends after a line, however large the buffer, while a read
    // of one's own fills it. Reading on to the end gives the same text for both.
    CHECK_EQ(other, first);
    CHECK_CONTAINS(own, formatted("%s00020000-00030000 rw-p 00000000 00:00 0\n", first.c_str()));
    CHECK_EQ(child.text("maps"), own);
    CHECK_CONTAINS(read_in_pieces(child.path("maps"), 7), own);
}

TEST_CASE(mem_reads_a_stopped_tracee_up_to_the_first_gap)
{
    char* memory = map_anonymous(4 * page_size);
    // Leaves three pages, of which the child writes only the first two.
    sys::munmap(memory + 3 * page_size, page_size);
    char* copy = map_anonymous(3 * page_size);
    subject stranger{[] {}};
    // Stopped but not traced by this process, which is not enough.
    CHECK_EQ(try_reading(stranger.path("mem")), -ESRCH);

    subject child{[&] {
        sys::ptrace(PTRACE_TRACEME, 0, 0, 0);
        stamp_pages(memory, 2 * page_size, 1);
    }};
    descriptor file{sys::open(child.path("mem"), O_RDWR)};
    CHECK_EQ(sys::lseek(file, address_of(memory), SEEK_SET), address_of(memory));
    CHECK_EQ(sys::read(file, copy, 100), 100);
    // Stops where the written pages end: 100 bytes came before, so two pages less 100 remain.
    CHECK_EQ(sys::read(file, copy + 100, 3 * page_size - 100), 2 * page_size - 100);
    CHECK(pages_have_stamp(copy, 2 * page_size, 1));
    CHECK_EQ(sys::read(file, copy, 1), 0);
    CHECK_EQ(sys::write(file, copy, 1), -EINVAL);
    // The last position is the valid address plus 2 to the power of 32, and would be accepted if
    // only its low 32 bits were used.
    for (s64 position : {s64{0}, s64{0x80002000}, (s64{1} << 32) + address_of(memory)})
        CHECK_EQ(sys::pread(file, copy, 1, position), -EACCES);
    // The new process inherits the open file but is not the tracer.
    in_child([&] { CHECK_EQ(sys::pread(file, copy, 1, address_of(memory)), -ESRCH); });
}

TEST_CASE(mapping_mem_shares_pages)
{
    // Both addresses have the same place in the caches.
    constexpr address_t there = 0x1000000, here = 0x2000000;
    constexpr size_t size = 2 * page_size;
    auto* memory =
        pointer_to<char>(sys::mmap(there, size + page_size, read_write, anonymous, -1, 0));
    stamp_pages(memory, size, 1);
    auto* shared = pointer_to<char>(sys::shmat(sys::shmget(IPC_PRIVATE, 1, 0600)));
    subject child{[&] {
        sys::ptrace(PTRACE_TRACEME, 0, 0, 0);
        *shared = 1;
    }};

    descriptor file{sys::open(child.path("mem"), O_RDWR)};
    // Refused are a page nobody has touched, shared memory and an address that is not valid.
    for (const char* source : {memory + size, shared, bad_pointer()})
        CHECK_EQ(address_of(map_memory(file, source, PROT_READ)), -EINVAL);
    REQUIRE_EQ(sys::mmap(here, size, read_write, MAP_SHARED, file, there), here);
    CHECK(pages_have_stamp(pointer_to<char>(here), size, 1));
    stamp_pages(pointer_to<char>(here), size, 2);

    static char seen[size];
    CHECK_EQ(sys::pread(file, seen, size, there), size);
    // The write arrived in the child only. After the fork this process has its own copy of the
    // pages, still with the first stamp.
    CHECK(pages_have_stamp(seen, size, 2) && pages_have_stamp(memory, size, 1));
}

TEST_CASE(mapping_mem_is_no_way_to_write_what_may_only_be_read)
{
    constexpr const char* path = "/tmp/read_only";
    REQUIRE_EQ(write_file(path, "safe", 0444), 0);
    descriptor own{sys::open("/proc/self/mem", O_RDWR)};
    const char* cached = map_memory(sys::open(path, O_RDONLY), nullptr, PROT_READ);
    const char* zeros = map_anonymous(page_size, PROT_READ);

    // Volatile, so that both reads really go to memory. The first also brings the page in, and the
    // second cannot reuse its value.
    for (const volatile char* source : {cached, zeros}) {
        char first = *source;
        char* alias = map_memory(own, const_cast<char*>(source), PROT_READ);
        // Allowed, but the write that follows must not reach the page under `source`, be it the
        // file's or an anonymous one.
        CHECK_EQ(sys::mprotect(alias, page_size, read_write), 0);
        *alias = '!';
        sys::munmap(alias, page_size);
        CHECK_EQ(*source, first);
    }
    CHECK_EQ(file_text(path), "safe");
}
