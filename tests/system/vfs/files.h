// What the tests of the file layer share.
#pragma once

#include "support/tasks.h"

#include <string>

constexpr uid_t user = 100;
constexpr gid_t users_group = 100;

// Makes a directory that anybody may write the working directory of this case.
inline void enter_scratch(const char* name)
{
    formatted path("/tmp/%s", name);
    REQUIRE_EQ(sys::mkdir(path, 0777), 0);
    REQUIRE_EQ(sys::chmod(path, 0777), 0);
    REQUIRE_EQ(sys::chdir(path), 0);
}

inline void become_user()
{
    REQUIRE_EQ(sys::setgid(users_group), 0);
    REQUIRE_EQ(sys::setuid(user), 0);
}

// 0, or why the file cannot be opened.
inline int try_open(const char* path, u32 flags = O_RDONLY, mode_t mode = 0644)
{
    return descriptor{sys::open(path, flags, mode)}.error();
}

inline int new_file(const char* path, std::string_view text = "", mode_t mode = 0644)
{
    REQUIRE_EQ(write_file(path, text, mode), 0, "%s", path);
    REQUIRE_EQ(sys::chmod(path, mode), 0);
    return sys::open(path, O_RDWR);
}

inline void make_file(const char* path, std::string_view text = "", mode_t mode = 0644)
{
    sys::close(new_file(path, text, mode));
}

inline stat_record status_of(const char* path)
{
    stat_record status = {};
    CHECK_EQ(sys::lstat(path, &status), 0, "%s", path);
    return status;
}

inline mode_t permissions_of(const char* path)
{
    return status_of(path).mode & S_PERMISSION_BITS;
}

// What one read gives; empty after an error.
inline std::string read_text(int file, size_t limit = 64)
{
    std::string text(limit, '\0');
    long count = sys::read(file, text.data(), limit);
    text.resize(count < 0 ? 0 : count);
    return text;
}

struct pipe_ends {
    pipe_ends() { REQUIRE_EQ(sys::pipe(&reader), 0); }

    int reader;
    int writer;
};

inline bool is_running(pid_t child)
{
    return sys::waitpid(child, nullptr, WNOHANG) == 0;
}

// Interrupts whatever the caller is doing a little later.
inline void interrupt_soon()
{
    handle_signal(SIGALRM, [](int) {});
    interval_timer timer = {{0, 0}, {0, 50'000}};
    sys::setitimer(ITIMER_REAL, &timer, nullptr);
}

// The last `size` bytes of a mapping, with nothing mapped after them.
inline char* before_a_hole(size_t size)
{
    constexpr size_t page = 4 * KB;
    char* pages = map_anonymous(2 * page);
    sys::munmap(pages + page, page);
    return pages + page - size;
}

inline long setting(const char* name, int index = 0)
{
    return parse_number(word_at(file_text(formatted("/proc/sys/fs/%s", name)), index)).value_or(-1);
}

inline void change_setting(const char* name, long value)
{
    REQUIRE_EQ(write_file(formatted("/proc/sys/fs/%s", name), formatted("%ld\n", value)), 0);
}

inline long files_in_use()
{
    return setting("file-nr", 0) - setting("file-nr", 1);
}

inline int occurrences(std::string_view text, std::string_view part)
{
    int count = 0;
    for (size_t at = 0; (at = text.find(part, at)) != text.npos; at += part.size())
        ++count;
    return count;
}

inline long set_lock(int file, u16 type, s32 start, s32 length, unsigned command = F_SETLK)
{
    lock_record lock = {.type = type, .whence = SEEK_SET, .start = start, .length = length};
    return sys::fcntl(file, command, &lock);
}

// Mounts the test's "/small.img" afresh on /mnt, from RAM disk 1.
inline void mount_small_image(u32 flags = 0)
{
    REQUIRE_EQ(run_shell("cat /small.img >/dev/ram1"), 0);
    REQUIRE_EQ(sys::mount("/dev/ram1", "/mnt", "ext2", MS_MAGIC | flags, nullptr), 0);
}
