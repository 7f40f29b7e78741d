// The kernel's variables, as text in /proc/sys and by number.
// @module sysctl_tables

#include "abi/sysctl.h"
#include "runtime/directory.h"
#include "support/tasks.h"

#include <string>

namespace {

using name = std::initializer_list<int>;
constexpr int kernel = 1, vm = 2, dev = 7;
// Numbers count only within their table, so 7 is both dev and hostname.
constexpr int ostype = 1, hostname = 7, printk = 23, bdflush = 4;

long call(name numbers, void* old_value, size_t* old_length, const void* new_value = nullptr,
          size_t new_length = 0)
{
    sysctl_arguments arguments{address_of(numbers.begin()), static_cast<int>(numbers.size()),
                               address_of(old_value),       address_of(old_length),
                               address_of(new_value),       new_length};
    return sys::sysctl(&arguments);
}

// The first integer, or the error.
long get(name numbers)
{
    int value;
    // Room for one integer cuts a longer variable down to its first.
    size_t room = sizeof value;
    long error = call(numbers, &value, &room);
    return error ? error : value;
}

long set(name numbers, const void* value, size_t size)
{
    return call(numbers, nullptr, nullptr, value, size);
}

std::string_view text_of(const char* variable)
{
    return file_text(formatted("/proc/sys/%s", variable));
}

// One write on a fresh descriptor. Errors of the open and of the write are both returned, and the
// tests tell them apart: missing rights give -EACCES from the first and -EPERM from the second.
long write_text(const char* variable, std::string_view text)
{
    descriptor file{sys::open(formatted("/proc/sys/%s", variable), O_WRONLY)};
    return file.error() ? file.error() : sys::write(file, text.data(), text.size());
}

} // namespace

TEST_CASE(both_ways_lead_to_the_same_variables)
{
    const struct {
        name numbers;
        const char* path;
        const char* text;
    } rows[] = {
        {{kernel, 22}, "kernel/ctrl-alt-del", "1\n"},
        {{kernel, printk}, "kernel/printk", "7\t4\t1\t7\n"},
        {{kernel, 33}, "kernel/rtsig-max", "1024\n"},
        {{vm, bdflush}, "vm/bdflush", "40\t500\t64\t256\t15\t3000\t500\t1884\t2\n"},
        {{vm, 6}, "vm/buffermem", "2\t10\t60\n"},
        {{vm, 7}, "vm/pagecache", "2\t15\t75\n"},
        {{vm, 8}, "vm/kswapd", "512\t32\t32\n"},
        {{vm, 9}, "vm/pagetable_cache", "25\t50\n"},
        {{5, 7}, "fs/file-max", "4096\n"},
        {{5, 10}, "fs/super-max", "256\n"},
        {{5, 4}, "fs/dquot-nr", "0\t0\n"},
    };
    for (auto [numbers, path, text] : rows) {
        CHECK_EQ(text_of(path), text, "%s", path);
        CHECK_EQ(get(numbers), parse_number(word_at(text, 0)).value_or(-1), "%s", path);
    }

    // All there is comes with the first read.
    descriptor file{sys::open("/proc/sys/kernel/printk", O_RDONLY)};
    // Too small for the 8 bytes of printk. The second read finds the end all the same, and the
    // rest cannot be had.
    char start[3];
    CHECK_EQ(sys::read(file, start, sizeof start), sizeof start);
    CHECK_EQ(sys::read(file, start, sizeof start), 0);
}

TEST_CASE(writing_integers)
{
    // The result counts the bytes taken in. "4 5 6  7" gives 7, for the three values there is room
    // for and the spaces after them. "5 6x 7" stops at the malformed 6x and gives 2, for the 5 and
    // a space. Hexadecimal and octal are understood, so 0x10 is stored as 16 and 010 as 8. Text
    // without a number at its start is an error, unless it is empty.
    constexpr struct {
        std::string_view text;
        int result;
        const char* stored;
    } rows[] = {
        {"8\n", 2, "8\t2\t3\n"},       {"abc", -EINVAL, "1\t2\t3\n"},
        {"5 x", 2, "5\t2\t3\n"},       {"5 6x 7", 2, "5\t2\t3\n"},
        {"-5", 2, "-5\t2\t3\n"},       {"-", -EINVAL, "1\t2\t3\n"},
        {" \n", -EINVAL, "1\t2\t3\n"}, {"\t0x10 010", 9, "16\t8\t3\n"},
        {"4 5 6  7", 7, "4\t5\t6\n"},  {"", 0, "1\t2\t3\n"},
    };
    for (auto [text, result, stored] : rows) {
        // Known values first, so that those a row does not reach show up as 2 and 3.
        write_text("vm/pagecache", "1 2 3");
        CHECK_EQ(write_text("vm/pagecache", text), result, "'%s'", text.data());
        CHECK_EQ(text_of("vm/pagecache"), stored);
    }
    CHECK_EQ(write_text("vm/pagecache", {bad_pointer(), 1}), -EFAULT);
}

TEST_CASE(the_root_device_is_a_whole_word)
{
    // Needs more than 16 bits, so a variable kept as a short device number would lose its upper
    // half.
    write_text("kernel/real-root-dev", "0x12345678");
    CHECK_EQ(get({kernel, 16}), 0x12345678);
}

TEST_CASE(limits)
{
    CHECK_EQ(write_text("vm/bdflush", "101"), -EINVAL);
    // Text is taken value by value. The 9 is out of range and passed over, so the second stays
    // 500, while the 5 after it is stored. All 7 bytes count as taken.
    CHECK_EQ(write_text("vm/bdflush", "100 9 5"), 7);
    CHECK(text_of("vm/bdflush").starts_with("100\t500\t5\t256\t"));

    constexpr int values[] = {50, 10, 4};
    // By number it is all or nothing. The 4 is too small, so the 50 and the 10 are not stored
    // either, and the first value is still 100.
    CHECK_EQ(set({vm, bdflush}, values, sizeof values), -EINVAL);
    CHECK_EQ(set({vm, bdflush}, values, sizeof(int) + 1), -EINVAL);
    CHECK_EQ(get({vm, bdflush}), 100);
    CHECK_EQ(set({vm, bdflush}, values, 2 * sizeof(int)), 0);
    CHECK(text_of("vm/bdflush").starts_with("50\t10\t5\t256\t"));
}

TEST_CASE(strings)
{
    const std::string long_name(100, 'n');
    utsname names;
    CHECK_EQ(write_text("kernel/hostname", long_name), long_name.size());
    sys::uname(&names);
    CHECK_EQ(strlen(names.node_name), 63);
    CHECK_EQ(write_text("kernel/hostname", "\n"), 1);
    CHECK_EQ(text_of("kernel/hostname"), "\n");
    CHECK_EQ(write_text("kernel/hostname", "host\nrest"), 9);

    // The length returned leaves out the terminator, which is written only where there is room for
    // it. With room for 8 the name ends in a zero byte, with 4 it just fits without one, and with
    // 2 it is cut.
    constexpr struct {
        size_t room, length;
        std::string_view buffer;
    } rows[] = {
        {8, 4, {"host\0###", 8}}, {4, 4, "host####"}, {2, 2, "ho######"}, {0, 0, "########"}};
    for (auto [room, length, expected] : rows) {
        std::string buffer(expected.size(), '#');
        CHECK_EQ(call({kernel, hostname}, buffer.data(), &room), 0);
        CHECK_EQ(buffer, expected);
        CHECK_EQ(room, length);
    }

    CHECK_EQ(set({kernel, hostname}, long_name.data(), long_name.size()), 0);
    // 63 characters are kept, and the file adds a newline.
    CHECK_EQ(text_of("kernel/hostname").size(), 64);
    CHECK_EQ(set({kernel, hostname}, "abc", 2), 0);
    CHECK_EQ(text_of("kernel/hostname"), "ab\n");
}

TEST_CASE(a_fault_leaves_the_variable_as_it_was)
{
    // The last integer of the page. A value of two integers starts in it and runs off its end, so
    // the copy fails halfway, and the half that could be read must not be stored.
    char* last_word = map_anonymous(4 * KB) + 4 * KB - sizeof(int);
    memset(last_word, 'x', sizeof(int));
    CHECK_EQ(set({kernel, printk}, last_word, 2 * sizeof(int)), -EFAULT);
    CHECK_EQ(text_of("kernel/printk"), "7\t4\t1\t7\n");
    CHECK_EQ(set({kernel, 28}, last_word, 2 * sizeof(int)), -EFAULT);
    CHECK_EQ(text_of("kernel/modprobe"), "/sbin/modprobe\n");

    size_t room = sizeof(int);
    CHECK_EQ(call({kernel, printk}, last_word, nullptr), -EFAULT);
    CHECK_EQ(call({kernel, printk}, bad_pointer(), &room), -EFAULT);
    CHECK_EQ(sys::sysctl(bad_pointer()), -EFAULT);
}

TEST_CASE(names_and_rights)
{
    for (name numbers : std::initializer_list<name>{
             {}, {kernel}, {kernel, 99}, {99, 1}, {kernel, printk, 0, 0, 0, 0, 0, 0, 0, 0}})
        CHECK_EQ(get(numbers), -ENOTDIR);
    CHECK_EQ(set({kernel, ostype}, "x", 1), -EPERM);
    CHECK_EQ(write_text("kernel/ostype", "x"), -EACCES);

    // Opened while still root, so the write below is refused by a check made at the write itself
    // and not just at the open.
    descriptor opened_by_root{sys::open("/proc/sys/kernel/hostname", O_WRONLY)};
    sys::setuid(ordinary_user);
    CHECK_EQ(sys::write(opened_by_root, "x", 1), -EPERM);
    CHECK_EQ(write_text("kernel/hostname", "x"), -EACCES);
    CHECK_EQ(set({kernel, hostname}, "x", 1), -EPERM);
    CHECK_EQ(get({vm, bdflush}), -EPERM);
    CHECK_EQ(text_of("kernel/ostype"), "Orvek\n");
}

TEST_CASE(registered_tables_merge_and_are_searched_in_order)
{
    REQUIRE_EQ(load_module("sysctl_tables"), 0);
    CHECK_CONTAINS(kernel_log(), "<4>SYSCTL: Can't register unshowable\n");
    CHECK((*list_directory("/proc/sys/dev/trial") ==
           std::vector<std::string>{".", "..", "slow", "delay", "first", "second"}));
    CHECK_EQ(get({dev, 1, 1}), 1);
    CHECK_EQ(get({dev, 1, 99}), 3);

    CHECK_EQ(text_of("dev/trial/delay"), "3\n");
    write_text("dev/trial/delay", "2");
    // The text counts seconds and the number counts ticks, for one and the same variable.
    CHECK_EQ(get({dev, 1, 2}), 2 * ticks_per_second);

    long free_before = memory_figure("MemFree:");
    for (int count = 0; count < 100; ++count)
        CHECK_EQ(get({dev, 2, 1}), 1);
    // A page lost on each of the 100 calls would come to 400 kB, ten times what is allowed.
    CHECK_RANGE(free_before - memory_figure("MemFree:"), 0, 40);
    CHECK_EQ(get({dev, 2, 1, 1}), -ENOSYS);

    // The real and the saved user stay root, which allows the return to root below. What can still
    // be read as a file now comes from the group, and is gone once that has changed too.
    sys::setresuid(0, ordinary_user, 0);
    CHECK_EQ(get({dev, 2, 1}), -EPERM);
    CHECK_EQ(text_of("dev/trial/second"), "2\n");
    sys::setresuid(0, 0, 0);
    // The group goes first, as an ordinary user could no longer change it.
    sys::setgid(ordinary_user);
    sys::setuid(ordinary_user);
    CHECK_EQ(sys::open("/proc/sys/dev/trial/second", O_RDONLY), -EACCES);
}

TEST_CASE(a_table_can_go_while_its_files_are_open_unlinked_or_being_read)
{
    // Relies on the module that the previous test loaded.
    descriptor open{sys::open("/proc/sys/dev/trial/first", O_RDONLY)};
    CHECK_EQ(sys::unlink("/proc/sys/dev/trial/delay"), 0);
    pid_t reader = spawn([] {
        char digit = 0;
        sys::read(sys::open("/proc/sys/dev/trial/slow", O_RDONLY), &digit, 1);
        CHECK_EQ(digit, '2');
    });
    // Lets the reader get into its read, so that the unloading meets one under way. The reader
    // must still be given its digit.
    let_others_run();
    CHECK_EQ(unload_module("sysctl_tables"), 0);
    CHECK_EQ(wait_for(reader), 0);

    char byte;
    CHECK_EQ(sys::read(open, &byte, 1), -EINVAL);
    CHECK_EQ(get({dev, 1, 1}), -ENOTDIR);
    CHECK_EQ(list_directory("/proc/sys/dev")->size(), 2);

    REQUIRE_EQ(load_module("sysctl_tables"), 0);
    CHECK_EQ(text_of("dev/trial/first"), "1\n");
    // The old descriptor belongs to the table that went, and does not pass to the new one of the
    // same name.
    CHECK_EQ(sys::read(open, &byte, 1), -EINVAL);
}
