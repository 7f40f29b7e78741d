// What a new program is given, and what exec refuses.
// @helper report_start
// @expect Unable to load interpreter
// @reject too large

#include "abi/elf.h"
#include "abi/ptrace.h"
#include "support/harness.h"

namespace {

constexpr const char* reporter = "/bin/report_start";
// Serves as both an empty argument list and an empty environment.
constexpr const char* const no_strings[] = {nullptr};
constexpr uid_t some_user = 100;
constexpr u32 page_size = 4096;

// Instructions for the programs that are made here.
constexpr u32 load_call_number = 0x24020000; // + number
// The call number fills the low bits that load_call_number leaves at zero.
constexpr u32 load_exit_number = load_call_number | SYS_exit;
constexpr u32 system_call_instruction = 0x0000000c;
constexpr u32 load_status_from_stack = 0x8fa40000;    // + offset
constexpr u32 load_status_from_address = 0x8c040000;  // + address
constexpr u32 load_status_from_register = 0x00002025; // + number << 21

// A whole program, which exits with the value that its first instruction loads.
struct tiny_program {
    // The segment starts at file offset 0, so the whole file, header included, appears here, and
    // the address of a field is this plus its offset.
    static constexpr u32 address = 0x10000000;

    elf::header header{
        .magic = elf::magic,
        .type = elf::file_type::executable,
        .machine = elf::machine_mips,
        .entry = address + offsetof(tiny_program, code),
        .segment_table = offsetof(tiny_program, segments),
        .segment_entry_size = sizeof(elf::segment),
        .segment_count = 1,
    };
    // Only the first segment_count entries are used. The two spare ones are for an interpreter or
    // a further segment that a test adds.
    elf::segment segments[3] = {{
        .type = elf::segment_type::load,
        .address = address,
        .file_size = sizeof(tiny_program),
        .memory_size = sizeof(tiny_program),
        .flags = elf::segment_flag::read | elf::segment_flag::execute,
    }};
    // The stack starts with the argument count, so the program exits with it: run as "/tmp/program
    // a b" it gives 3.
    u32 code[3] = {load_status_from_stack, load_exit_number, system_call_instruction};
    char interpreter[32] = {};

    // Takes the next spare segment, so at most two calls fit. The path may have 31 characters, and
    // the file size counts its zero byte, which the kernel insists on.
    tiny_program& with_interpreter(const char* path)
    {
        strcpy(interpreter, path);
        segments[header.segment_count++] = {.type = elf::segment_type::interpreter,
                                            .offset = offsetof(tiny_program, interpreter),
                                            .file_size = strlen(path) + 1};
        return *this;
    }
};

// Writes the record's bytes as an executable file and returns the path, so that calls can be
// nested: a saved loader can be named as the interpreter of the next program.
template <typename Record>
const char* save(const Record& record, const char* path = "/tmp/program")
{
    REQUIRE_EQ(write_file(path, {reinterpret_cast<const char*>(&record), sizeof record}, 0755), 0);
    return path;
}

std::string_view report_of(std::initializer_list<const char*> command)
{
    // A report from an earlier run must not pass for this one's.
    sys::unlink("/tmp/report");
    CHECK_EQ(run_program(command), 0);
    return file_text("/tmp/report");
}

// Returns only when exec fails, as success replaces the caller. A child can therefore hand the
// error on as its exit status.
long try_exec(const char* path)
{
    return sys::execve(path, no_strings, no_strings);
}

void make_set_uid_copy()
{
    REQUIRE_EQ(run_program({"/bin/cp", reporter, "/tmp/as_root"}), 0);
    sys::chmod("/tmp/as_root", S_ISUID | 0755);
    sys::unlink("/tmp/report");
}

} // namespace

TEST_CASE(a_static_program_starts_clean)
{
    sys::symlink(reporter, "/tmp/a_name_longer_than_fifteen");
    CHECK_EQ(in_child([] {
                 // Descriptor 4 is closed by the exec and 5 is not. The report gives the open ones
                 // as hexadecimal bits: 27 is 0, 1, 2 and 5.
                 sys::fcntl(sys::dup2(0, 4), F_SETFD, FD_CLOEXEC);
                 sys::dup2(0, 5);
                 const char* const arguments[] = {"one", "", "three", nullptr};
                 const char* const variables[] = {"A=1", nullptr};
                 return sys::execve("/tmp/a_name_longer_than_fifteen", arguments, variables);
             }),
             0);
    // The name is cut to 15 characters and comes from the link, not from the file it leads to.
    CHECK_CONTAINS(
        file_text("/tmp/report"),
        "arguments [one][][three]\nenvironment [A=1]\nvector 16=0 0=0\nstack 0\nbss zero\n"
        "ids 0 0 0 0 0\ndescriptors 27\npersonality 0\nName:\ta_name_longer_t\n");

    save(tiny_program{});
    // A null argument list counts as an empty one, so the count and the status are 0.
    CHECK_EQ(in_child([] { return sys::execve("/tmp/program", nullptr, nullptr); }), 0);
    CHECK_EQ(run_program({"/tmp/program", "a", "b"}), wait_status::exited(3));
    // The program exits with what the register held at its start; values of the old program must
    // not leak into the new one.
    for (u32 number : {3, 4, 6, 16, 23, 28, 30, 31}) {
        tiny_program program;
        program.code[0] = load_status_from_register | number << 21;
        CHECK_EQ(run_program({save(program)}), 0, "register %u", number);
    }
}

TEST_CASE(the_argument_space_is_128_kb)
{
    // 128 KB less 4 bytes is shared by the path and the strings, each with its zero byte. That
    // leaves 131068 - 13 = 131055 for the argument.
    constexpr size_t room = 131068 - sizeof "/tmp/program";
    char* text = map_anonymous(room + 1);
    memset(text, 'x', room);
    const char* const arguments[] = {text, nullptr};
    // The zero byte after the last 'x' is one byte too many. Ending the text one character
    // earlier, as below, makes it fit exactly.
    CHECK_EQ(sys::execve(save(tiny_program{}), arguments, nullptr), -E2BIG);
    text[room - 1] = '\0';
    CHECK_EQ(in_child([&] { return sys::execve("/tmp/program", arguments, nullptr); }),
             wait_status::exited(1));

    // A list longer than the space could hold is refused before its end is looked for.
    constexpr size_t more_than_fit = 131072;
    auto* endless = reinterpret_cast<const char**>(map_anonymous(more_than_fit * sizeof(char*)));
    std::fill_n(endless, more_than_fit, "x");
    CHECK_EQ(sys::execve("/tmp/program", endless, nullptr), -E2BIG);
    sys::munmap(endless, more_than_fit * sizeof(char*));

    // Two different pointers can be bad: one inside a list, and below it the list itself.
    const char* const wild[] = {bad_pointer(), nullptr};
    CHECK_EQ(sys::execve("/tmp/program", wild, nullptr), -EFAULT);
    CHECK_EQ(sys::execve("/tmp/program", nullptr, bad_pointer<const char*>()), -EFAULT);
}

TEST_CASE(a_bad_file_leaves_the_caller_running)
{
    write_file("/tmp/junk", "neither kind of interpreter", 0755);
    // Each function spoils one thing in a good program. With 100 segments the table would end at
    // 52 + 100 * 32 = 3252, far beyond this small file. Taking one from the interpreter's size
    // cuts off the zero byte of its path.
    const struct {
        void (*spoil)(tiny_program&);
        int error;
    } cases[] = {
        {[](tiny_program& file) { file.header.machine = 3; }, -ENOEXEC},
        {[](tiny_program& file) { file.header.type = elf::file_type::core; }, -ENOEXEC},
        {[](tiny_program& file) { file.header.flags = 0x10000000; }, -ENOEXEC},
        {[](tiny_program& file) { file.header.segment_entry_size = 16; }, -ENOEXEC},
        {[](tiny_program& file) { file.header.segment_count = 100; }, -ENOEXEC},
        {[](tiny_program& file) { file.header.segment_count = UINT16_MAX; }, -ENOEXEC},
        {[](tiny_program& file) { file.with_interpreter(reporter).segments[1].file_size = MB; },
         -ENOEXEC},
        {[](tiny_program& file) { --file.with_interpreter(reporter).segments[1].file_size; },
         -ENOEXEC},
        {[](tiny_program& file) { file.with_interpreter(reporter).with_interpreter(reporter); },
         -EINVAL},
        {[](tiny_program& file) { file.with_interpreter("/missing"); }, -ENOENT},
        {[](tiny_program& file) { file.with_interpreter("/tmp/junk"); }, -ELIBBAD},
    };
    for (const auto& each : cases) {
        tiny_program program;
        each.spoil(program);
        CHECK_EQ(try_exec(save(program)), each.error, "row %d", &each - cases);
    }
    // Every refused exec must have closed the program and its interpreter, or 3 would be taken.
    CHECK_EQ(sys::dup(0), 3);

    CHECK_EQ(try_exec("/tmp"), -EACCES);
    // Without any execute bit, even the superuser is refused.
    sys::chmod(save(tiny_program{}), 0644);
    CHECK_EQ(try_exec("/tmp/program"), -EACCES);
    sys::chmod("/tmp/program", 0755);
    // A file open for writing cannot be run, and in the other direction a running one, such as
    // init, cannot be opened for writing.
    descriptor writer{int(sys::open("/tmp/program", O_WRONLY))};
    CHECK_EQ(try_exec("/tmp/program"), -ETXTBSY);
    CHECK_EQ(sys::open("/sbin/init", O_WRONLY), -ETXTBSY);
}

// Opening the interpreter, a FIFO, holds the exec up with the program's file open.
TEST_CASE(a_program_that_is_being_loaded_is_on_no_descriptor)
{
    REQUIRE_EQ(sys::mknod("/tmp/gate", S_IFIFO | 0777, 0), 0);
    const char* path = save(tiny_program{}.with_interpreter("/tmp/gate"));
    // Sharing the table lets this task see which descriptors the exec uses.
    pid_t child = sys::clone(CLONE_FILES | SIGCHLD, 0);
    if (child == 0)
        sys::exit(-try_exec(path));
    sleep_ms(50);
    CHECK_EQ(sys::fcntl(3, F_GETFD, 0), -EBADF);
    // The number is 4, although 3 has no file: the exec keeps 3 reserved. Opening the other end
    // lets it go on, and it finds that a FIFO is no interpreter.
    CHECK_EQ(sys::open("/tmp/gate", O_WRONLY), 4);
    CHECK_EQ(wait_for(child), wait_status::exited(ENOEXEC));
    CHECK_EQ(sys::dup(0), 3);
}

TEST_CASE(a_late_failure_is_fatal_whatever_the_mask)
{
    // Programs started from here inherit the blocked and ignored signals. Once exec has given up
    // the old program there is nothing to return an error to, so SIGSEGV has to kill the task all
    // the same.
    sys::ssetmask(~0U);
    set_disposition(SIGSEGV, SIG_IGN);

    tiny_program misplaced;
    // User addresses end at 0x80000000, so this segment cannot be mapped.
    misplaced.segments[misplaced.header.segment_count++] = {
        .type = elf::segment_type::load, .address = 0x90000000, .file_size = 4, .memory_size = 4};
    CHECK_EQ(run_program({save(misplaced)}), SIGSEGV);

    tiny_program huge;
    huge.segments[0].memory_size = 0x60000000;
    huge.segments[0].flags |= elf::segment_flag::write;
    CHECK_EQ(run_program({save(huge)}), SIGSEGV);

    tiny_program interpreter;
    // In the program itself a wrong entry size gives -ENOEXEC, as tested above. In its interpreter
    // it is noticed too late for that.
    interpreter.header.segment_entry_size = 40;
    CHECK_EQ(run_program({save(tiny_program{}.with_interpreter(save(interpreter, "/tmp/loader")))}),
             SIGSEGV);
}

TEST_CASE(a_read_only_segment_may_end_in_zeros)
{
    // 64 zeros end in the page that holds the file's contents, whose rest has to be cleared; three
    // pages need further mappings. The segment is not writable, which must not get in the way.
    for (u32 zeros : {64U, 3 * page_size}) {
        tiny_program program;
        program.segments[0].memory_size += zeros;
        CHECK_EQ(run_program({save(program)}), wait_status::exited(1), "%u zeros", zeros);
        program.header.type = elf::file_type::shared;
        // A shared object has addresses relative to where it is loaded, so the fixed base is taken
        // out of the entry and the segment.
        program.header.entry -= tiny_program::address;
        program.segments[0].address = 0;
        save(program, "/tmp/loader");
        CHECK_EQ(run_program({save(tiny_program{}.with_interpreter("/tmp/loader"))}),
                 wait_status::exited(1), "%u zeros after an interpreter", zeros);
    }
}

TEST_CASE(an_elf_interpreter_is_told_about_the_program)
{
    tiny_program movable;
    movable.header.type = elf::file_type::shared;
    movable.header.entry -= tiny_program::address;
    movable.segments[0].address = 0;
    CHECK_EQ(run_program({save(movable), "a"}), wait_status::exited(2));
    CHECK_EQ(run_program({save(tiny_program{}.with_interpreter(save(movable, "/tmp/loader")))}),
             wait_status::exited(1));

    // The values are hexadecimal. The program was loaded at 2aaab000: its segment table follows
    // the 0x34 bytes of header, and its code starts at 0x34 + 3 * 0x20 = 0x94. The 2 counts its
    // own segment and the interpreter's.
    CHECK_CONTAINS(
        report_of({save(movable.with_interpreter(reporter))}),
        "vector 3=2aaab034 4=20 5=2 6=1000 7=0 8=0 9=2aaab094 11=0 12=0 13=0 14=0 16=0 0=0\n"
        "stack 0\nbss zero\n");

    // This one also gets a page of zeros at address 0.
    REQUIRE_EQ(run_shell("mkdir -p /usr/lib; cp /bin/report_start /usr/lib/ld.so.1"), 0);
    CHECK_CONTAINS(report_of({save(tiny_program{}.with_interpreter("/usr/lib/ld.so.1"))}),
                   "personality 4000001\n");
    movable = {};
    // This loader has a fixed address again, so it moves up a page to keep clear of the program at
    // 0x10000000.
    movable.header.entry += page_size;
    movable.segments[0].address += page_size;
    // Reads the word at address 0. The exit status is 0 only if the page of zeros is there;
    // otherwise the load faults.
    movable.code[0] = load_status_from_address;
    save(movable, "/usr/lib/ld.so.1");
    CHECK_EQ(run_program({"/tmp/program"}), 0);
}

TEST_CASE(an_aout_interpreter_gets_the_program_as_a_descriptor)
{
    constexpr u32 header_words = 8, header_size = header_words * sizeof(u32);
    // The first loader finds a count of 2 for a command of one word, since the descriptor is
    // passed as a further argument. The others read the word at 0x1000: zeroed bss for the second,
    // and for the third the file's own header, which starts with the magic number.
    const struct {
        u32 magic, code_offset, entry, first_instruction;
        int status;
    } cases[] = {
        {0x107, header_size, 0, load_status_from_stack, 2},
        {0x10b, 1024, 0, load_status_from_address | page_size, 0}, // its bss
        {0xcc, header_size, page_size + header_size, load_status_from_address | page_size, 0xcc},
    };
    for (const auto& each : cases) {
        u32 file[300] = {each.magic, 64, 0, 4, 0, each.entry};
        // The offset is in bytes and the array in words: 1024 / 4 = 256, which leaves room for the
        // three instructions in 300 words.
        u32* code = file + each.code_offset / sizeof(u32);
        code[0] = each.first_instruction;
        code[1] = load_exit_number;
        code[2] = system_call_instruction;
        CHECK_EQ(run_program({save(tiny_program{}.with_interpreter(save(file, "/tmp/loader")))}),
                 wait_status::exited(each.status), "magic %x", each.magic);
    }

    // Exits with what dup(3) gives.
    constexpr u32 load_status_with_3 = 0x24040003, result_register = 2;
    // Eight words of header, then the code. The call leaves its result in register 2, which
    // becomes the exit status.
    const u32 duplicator[] = {0x107,
                              64,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              load_status_with_3,
                              load_call_number | SYS_dup,
                              system_call_instruction,
                              load_status_from_register | result_register << 21,
                              load_exit_number,
                              system_call_instruction};
    save(duplicator, "/tmp/loader");
    // /tmp/program still names /tmp/loader. The answer 4 means that 3 was open, as the program's
    // file, and that 4 was free.
    CHECK_EQ(run_program({"/tmp/program"}), wait_status::exited(4));
}

TEST_CASE(a_library_is_mapped_at_its_own_address)
{
    tiny_program library;
    // The segment's contents end after the first instruction. The second is in the file, but must
    // read as zero in memory, like the whole second page.
    library.segments[0].file_size = offsetof(tiny_program, code[1]);
    library.segments[0].memory_size = 2 * page_size;
    REQUIRE_EQ(sys::uselib(save(library, "/tmp/library")), 0);

    // uselib maps into the calling task itself, so the contents can be checked directly.
    auto& mapped = *pointer_to<volatile tiny_program>(tiny_program::address);
    CHECK_EQ(u32{mapped.code[0]}, load_status_from_stack);
    CHECK_EQ(u32{mapped.code[1]}, 0);
    CHECK_EQ(*pointer_to<u32>(tiny_program::address + page_size), 0);

    CHECK_EQ(sys::uselib(reporter), -ENOEXEC);
    CHECK_EQ(sys::uselib("/missing"), -ENOENT);
}

TEST_CASE(scripts)
{
    // Everything after the interpreter's path is one argument, blanks included, so "x y" stays
    // whole. Blanks around it are dropped, and the line may end with the file. The script's path
    // takes the place of its own first argument.
    const struct {
        const char* text;
        const char* arguments;
    } cases[] = {
        {"#!/bin/report_start x y\nrest", "[report_start][x y][/tmp/script][a][b]\n"},
        {"#! \t/bin/report_start \t\n", "[report_start][/tmp/script][a][b]\n"},
        {"#!/bin/report_start", "[report_start][/tmp/script][a][b]\n"},
    };
    for (const auto& each : cases) {
        write_file("/tmp/script", each.text, 0755);
        CHECK_CONTAINS(report_of({"/tmp/script", "a", "b"}), each.arguments);
    }

    // /tmp/script is itself a script by now, and may not serve as an interpreter. The second text
    // has only blanks where the path should be.
    for (const char* refused :
         {"#!/tmp/script\n", "#! \t\n/bin/report_start", "echo plain text\n"}) {
        write_file("/tmp/refused", refused, 0755);
        CHECK_EQ(try_exec("/tmp/refused"), -ENOEXEC, "%s", refused);
    }
}

TEST_CASE(set_uid_needs_a_caller_that_cannot_steer)
{
    make_set_uid_copy();
    // Set by the superuser, this changes all the IDs, so the effective 0 in the report can only
    // come from the file's set-uid bit.
    sys::setuid(some_user);
    CHECK_EQ(run_program({"/tmp/as_root"}), 0);
    CHECK_CONTAINS(file_text("/tmp/report"), "ids 100 0 ");

    CHECK_EQ(in_child([] {
                 sys::ptrace(PTRACE_TRACEME, 0, 0, 0);
                 CHECK_EQ(try_exec("/tmp/as_root"), -EPERM);
             }),
             0);
    // Another task that shares one of these could change the program's directory, files or signal
    // handlers while it runs as root, so exec refuses instead of dropping the new ID.
    for (u32 shared : {CLONE_FS, CLONE_FILES, CLONE_SIGHAND}) {
        pid_t child = sys::clone(shared | SIGCHLD, 0);
        if (child == 0)
            sys::exit(-try_exec("/tmp/as_root"));
        CHECK_EQ(wait_for(child), wait_status::exited(EPERM), "sharing %x", shared);
    }
}

TEST_CASE(set_uid_is_refused_on_a_nosuid_mount)
{
    make_set_uid_copy();
    // The copy is made before this, and the child gives up its rights after it, since remounting
    // takes the superuser.
    REQUIRE_EQ(run_shell("mount -o remount,nosuid /dev/root /"), 0);
    CHECK_EQ(in_child([] {
                 sys::setuid(some_user);
                 return -try_exec("/tmp/as_root");
             }),
             wait_status::exited(EPERM));
    // A remount without the option clears it again, so that later programs on the root file system
    // are not affected.
    CHECK_EQ(run_shell("mount -o remount /dev/root /"), 0);
}
