// Resolving paths, changing names, and who may do which.

#include "files.h"

namespace {

std::string working_directory()
{
    std::string path(PATH_MAX, '\0');
    // The length includes the terminator, so "/" gives 2 and is cut to 1. An error gives an empty
    // string.
    long length = sys::getcwd(path.data(), path.size());
    path.resize(length > 0 ? length - 1 : 0);
    return path;
}

std::string name_of(int file)
{
    char path[100];
    // readlink adds no terminator, so the returned length is what bounds the text.
    long length = sys::readlink(formatted("/proc/self/fd/%d", file), path, sizeof path);
    return {path, length > 0 ? static_cast<size_t>(length) : 0};
}

} // namespace

TEST_CASE(opening)
{
    enter_scratch("opening");
    make_file("file");
    sys::mkdir("dir", 0755);
    sys::symlink("file", "1");
    // Each link points to the one before, so "5" passes through five nested links, the most
    // allowed, and "6" through one too many.
    for (int depth = 2; depth <= 6; ++depth)
        sys::symlink(formatted("%d", depth - 1), formatted("%d", depth));
    sys::symlink("..", "dir/up");
    sys::symlink("made", "dangling");

    // One dot, 4090 slashes and "file" make 4095 characters, which fit with the terminator. The
    // second path is one longer.
    std::string longest = "." + std::string(PATH_MAX - 6, '/') + "file";
    std::string too_long = "./" + longest.substr(1);
    // The next byte is not mapped, so looking for the terminator must fail.
    char* unterminated = before_a_hole(1);
    *unterminated = 'x';

    // The rows run in order and depend on it: O_EXCL must refuse "dangling" before the next row
    // creates "made" through it. The path with six "up" links is fine, since they follow one
    // another and do not nest. A slash at the end has a link followed in spite of O_NOFOLLOW.
    const struct {
        const char* path;
        u32 flags;
        int error;
    } rows[] = {
        {longest.c_str(), O_RDONLY, 0},
        {too_long.c_str(), O_RDONLY, -ENAMETOOLONG},
        {"", O_RDONLY, -ENOENT},
        {unterminated, O_RDONLY, -EFAULT},
        {pointer_to<char>(0x80002000), O_RDONLY, -EFAULT},
        {"5", O_RDONLY, 0},
        {"6", O_RDONLY, -ELOOP},
        {"dir/up/dir/up/dir/up/dir/up/dir/up/dir/up/file", O_RDONLY, 0},
        {"1", O_NOFOLLOW, -ELOOP},
        {"dir/up/", O_NOFOLLOW, 0},
        {"file/", O_RDONLY, -ENOTDIR},
        {"file/.", O_RDONLY, -ENOTDIR},
        {"file", O_DIRECTORY, -ENOTDIR},
        {"missing/..", O_RDONLY, -ENOENT},
        {"missing/", O_CREAT, -ENOENT},
        {"/../../tmp//./opening/dir/../file", O_RDONLY, 0},
        {"/proc/../tmp", O_RDONLY, 0},
        {"dir", O_WRONLY, -EISDIR},
        {"dir", O_TRUNC, -EISDIR},
        {"dangling", O_CREAT | O_EXCL, -EEXIST},
        {"dangling", O_CREAT, 0},
        {"made", O_RDONLY, 0},
        {"/sbin/init", O_WRONLY, -ETXTBSY},
        {"/sbin/init", O_TRUNC, -ETXTBSY},
    };
    for (const auto& row : rows)
        CHECK_EQ(try_open(row.path, row.flags), row.error, "row %d", &row - rows);
}

TEST_CASE(a_walk_through_countless_links_can_be_killed)
{
    enter_scratch("countless");
    sys::symlink(".", "0");
    // Each link names the one before 500 times, so opening "4" would visit "0" 500 to the fourth
    // power, or 62.5 billion, times. The nesting is only five deep, so -ELOOP does not end the
    // walk; the signal has to.
    for (char link = '1'; link <= '4'; ++link) {
        std::string target;
        for (int count = 0; count < 500; ++count)
            target += {static_cast<char>(link - 1), '/'};
        REQUIRE_EQ(sys::symlink(target.c_str(), formatted("%c", link)), 0);
    }
    pid_t walker = spawn([] { return try_open("4"); });
    let_others_run();
    sys::kill(walker, SIGKILL);
    CHECK_EQ(wait_for(walker), SIGKILL);
}

TEST_CASE(making_and_removing_names)
{
    enter_scratch("names");
    sys::umask(027);
    CHECK_EQ(sys::mkdir("dir/", 07777), 0);
    // The umask leaves 07750 of 07777, and mkdir keeps the sticky bit but not the two set-ID bits.
    CHECK_EQ(permissions_of("dir"), 01750);
    // A mode without a type makes a regular file, here with 0666 less 027, which is 0640.
    CHECK_EQ(sys::mknod("dir/file", 0666, 0), 0);
    CHECK_EQ(status_of("dir/file").mode, S_IFREG | 0640);
    CHECK_EQ(sys::mknod("odd", S_IFLNK, 0), -EINVAL);
    CHECK_EQ(sys::mknod("odd", S_IFDIR, 0), -EPERM);
    CHECK_EQ(sys::mkdir("/", 0777), -EEXIST);
    CHECK_EQ(sys::mkdir("a/b/", 0777), -ENOENT);
    CHECK_EQ(sys::symlink("x", "dir"), -EEXIST);
    CHECK_EQ(sys::link("missing", "new"), -ENOENT);
    CHECK_EQ(sys::link("/proc/uptime", "new"), -EXDEV);
    CHECK_EQ(sys::unlink("dir"), -EISDIR);
    CHECK_EQ(sys::rmdir("dir/file"), -ENOTDIR);
    CHECK_EQ(sys::rmdir("dir"), -ENOTEMPTY);
    CHECK_EQ(sys::rmdir("/"), -EBUSY);
    CHECK_EQ(sys::unlink("dir/file"), 0);
    CHECK_EQ(sys::unlink("dir/file"), -ENOENT);
    CHECK_EQ(sys::rmdir("dir"), 0);
    CHECK_EQ(try_open("dir"), -ENOENT);
}

TEST_CASE(renaming)
{
    enter_scratch("renaming");
    for (const char* directory : {"a", "a/b", "empty", "held"})
        sys::mkdir(directory, 0755);
    make_file("a/b/deep", "deep");
    make_file("file");
    sys::link("file", "same");
    // The open descriptor keeps the empty directory in use, so renaming "a" over it gives -EBUSY.
    descriptor held{sys::open("held", O_RDONLY)};

    // The refused rows must leave everything in place for the last two, which build on each other:
    // "a" replaces "empty", and then its "b" moves out. Renaming "file" to "same" succeeds without
    // doing anything, as both are one file.
    const struct {
        const char* from;
        const char* to;
        int error;
    } rows[] = {
        {"a", "a/b/c", -EINVAL},     {"a/b", "a", -EBUSY},       {"a", "file", -ENOTDIR},
        {"file", "a", -EISDIR},      {"file", "new/", -ENOENT},  {"missing", "new", -ENOENT},
        {"file", "/proc/x", -EXDEV}, {"empty", "a", -ENOTEMPTY}, {"a", "held", -EBUSY},
        {"file", "same", 0},         {"a", "empty", 0},          {"empty/b", "moved/", 0},
    };
    for (const auto& row : rows)
        CHECK_EQ(sys::rename(row.from, row.to), row.error, "%s to %s", row.from, row.to);

    // The way through ".." shows that the moved directory knows its new parent.
    CHECK_EQ(file_text("moved/../moved/deep"), "deep");
    CHECK_EQ(try_open("a"), -ENOENT);
    CHECK_EQ(status_of("file").link_count, 2);
}

TEST_CASE(open_files_keep_sound_names_across_a_rename)
{
    enter_scratch("n");
    // The names have 1, 15, 16 and 22 bytes, and every pair of different ones is tried in both
    // directions, so short names replace long ones and the reverse.
    const char* const names[] = {"a", "fifteen_bytes__", "sixteen_bytes___",
                                 "a_much_longer_name_yet"};
    for (const char* from : names) {
        for (const char* to : names) {
            if (from == to)
                continue;
            descriptor moved{new_file(from, "moved")};
            descriptor replaced{new_file(to, "replaced")};
            CHECK_EQ(sys::rename(from, to), 0);
            CHECK_EQ(name_of(moved), formatted("/tmp/n/%s", to));
            // The replaced file takes over the old name of the moved one, so it appears under
            // `from`, marked as deleted.
            CHECK_EQ(name_of(replaced), formatted("/tmp/n/%s (deleted)", from));
            CHECK_EQ(file_text(to), "moved");
            CHECK_EQ(read_text(replaced), "replaced");
        }
    }
}

TEST_CASE(the_working_directory_and_the_root)
{
    char buffer[16];
    CHECK_EQ(working_directory(), "/");
    CHECK_EQ(sys::fchdir(sys::open("/proc/sys", O_RDONLY)), 0);
    // "/proc/sys" has nine characters and needs a tenth byte for the terminator.
    CHECK_EQ(sys::getcwd(buffer, 10), 10);
    CHECK_EQ(+buffer, "/proc/sys");
    CHECK_EQ(sys::getcwd(buffer, 9), -ERANGE);
    CHECK_EQ(sys::getcwd(bad_pointer(), 10), -EFAULT);
    CHECK_EQ(sys::chdir("/dev/null"), -ENOTDIR);

    enter_scratch("jail");
    CHECK_EQ(sys::chroot("."), 0);
    // At the new root ".." leads nowhere further, so "../tmp" is looked for inside the jail.
    CHECK_EQ(sys::chdir("../.."), 0);
    CHECK_EQ(try_open("../tmp"), -ENOENT);

    // Sixteen of these make the shortest path that does not fit.
    std::string name(255, 'x');
    for (int depth = 0; depth < 16; ++depth) {
        // Each level adds a slash and 255 letters; the root alone is a single "/".
        CHECK_EQ(working_directory().size(), depth ? depth * 256 : 1);
        sys::mkdir(name.c_str(), 0755);
        REQUIRE_EQ(sys::chdir(name.c_str()), 0);
    }
    // Sixteen levels make 4096 characters, one too many with the terminator. The buffer is twice
    // that size, so it is not what sets the limit.
    CHECK_EQ(sys::getcwd(map_anonymous(2 * PATH_MAX), 2 * PATH_MAX), -ENAMETOOLONG);
    // One letter less gives 4095 characters, which fit. The names start from ".." because the full
    // path would be too long to pass.
    CHECK_EQ(sys::rename(("../" + name).c_str(), ("../" + name.substr(1)).c_str()), 0);
    CHECK_EQ(working_directory().size(), PATH_MAX - 1);

    sys::mkdir("/gone", 0755);
    sys::chdir("/gone");
    CHECK_EQ(sys::rmdir("/gone"), 0);
    CHECK_EQ(sys::getcwd(buffer, sizeof buffer), -ENOENT);
}

TEST_CASE(the_bits_of_one_class_decide)
{
    enter_scratch("classes");
    const gid_t extra_group = 7;
    sys::setgroups(1, &extra_group);
    // The rows match the caller as owner, by its group, by its extra group and as neither. The
    // other classes are given bits that must not count: in 0467 the owner may only read, though
    // group and others may do more.
    const struct {
        uid_t uid;
        gid_t gid;
        mode_t mode;
        unsigned allowed;
    } rows[] = {
        {user, users_group, 0467, R_OK},
        {0, users_group, 0427, W_OK},
        {0, extra_group, 0657, R_OK | X_OK},
        {0, 0, 0771, X_OK},
    };
    make_file("file");
    // access() judges by the real IDs, now those of a user. The effective IDs stay 0, so chown,
    // chmod and the O_RDWR open keep working.
    sys::setresgid(users_group, 0, 0);
    sys::setresuid(user, 0, 0);
    for (const auto& row : rows) {
        CHECK_EQ(sys::chown("file", row.uid, row.gid), 0);
        CHECK_EQ(sys::chmod("file", row.mode), 0);
        // A single bit that is not allowed refuses the whole request: wanting 6 with only R_OK
        // allowed leaves 2, hence -EACCES.
        for (unsigned wanted = 0; wanted < 8; ++wanted)
            CHECK_EQ(sys::access("file", wanted), wanted & ~row.allowed ? -EACCES : 0, "%o for %u",
                     row.mode, wanted);
        CHECK_EQ(try_open("file", O_RDWR), 0);
    }
    CHECK_EQ(sys::access("file", 8), -EINVAL);
}

TEST_CASE(what_a_user_may_change)
{
    enter_scratch("rights");
    make_file("roots", "text", 0666);
    make_file("/tmp/roots", "", 0666);
    make_file("read_only", "text");
    sys::mkdir("private", 0700);
    sys::mkdir("fixed", 0755);
    make_file("set_id", "", 06755);
    CHECK_EQ(sys::chown("set_id", user, 0), 0);
    CHECK_EQ(permissions_of("set_id"), 06755);
    // Everything that needs root must be set up before this, as there is no way back.
    become_user();

    CHECK_EQ(try_open("private/."), -EACCES);
    CHECK_EQ(sys::chdir("private"), -EACCES);
    CHECK_EQ(try_open("fixed/new", O_CREAT), -EACCES);
    CHECK_EQ(try_open("read_only", O_TRUNC), -EACCES);
    // O_ACCMODE, both access bits at once, needs permission to read and to write.
    CHECK_EQ(try_open("read_only", O_ACCMODE), -EACCES);
    CHECK_EQ(sys::truncate("read_only", 0), -EACCES);
    CHECK_EQ(sys::ftruncate(sys::open("roots", O_RDONLY), 0), -EACCES);
    CHECK_EQ(sys::truncate("roots", -1), -EINVAL);
    CHECK_EQ(sys::truncate("roots", 2), 0);
    CHECK_EQ(file_text("roots"), "te");
    // Mode 0 applies from the next open on; the call that creates the file still gets its
    // descriptor.
    CHECK_EQ(try_open("unwritable", O_CREAT | O_RDWR, 0), 0);
    CHECK_EQ(try_open("unwritable", O_CREAT | O_RDWR, 0), -EACCES);

    // The scratch directory lets anybody remove names, but in /tmp, which is sticky, only one's
    // own files may be removed or replaced.
    CHECK_EQ(sys::unlink("/tmp/roots"), -EPERM);
    CHECK_EQ(sys::rename("unwritable", "/tmp/roots"), -EPERM);
    CHECK_EQ(sys::rename("unwritable", "/tmp/own"), 0);
    CHECK_EQ(sys::unlink("/tmp/own"), 0);
    sys::mkdir("elsewhere", 0755);
    // A new parent means changing ".." inside the directory, which takes write permission on it.
    // Under the same parent a new name is enough.
    CHECK_EQ(sys::rename("fixed", "elsewhere/fixed"), -EACCES);
    CHECK_EQ(sys::rename("fixed", "renamed"), 0);

    file_times times = {};
    // Setting the current time takes only write permission, but choosing the times takes
    // ownership.
    CHECK_EQ(sys::utime("roots", nullptr), 0);
    CHECK_EQ(sys::utime("roots", &times), -EPERM);
    CHECK_EQ(sys::utime("read_only", nullptr), -EACCES);
    CHECK_EQ(sys::chmod("roots", 0777), -EPERM);
    CHECK_EQ(sys::chown("roots", -1, users_group), -EPERM);
    CHECK_EQ(sys::chown("set_id", 0, -1), -EPERM);
    CHECK_EQ(sys::chown("set_id", -1, 7), -EPERM);
    // The owner is not in the file's group, 0, so chmod succeeds but drops the set-group-ID bit.
    // The change of group below then clears set-user-ID as well.
    CHECK_EQ(sys::chmod("set_id", 06755), 0);
    CHECK_EQ(permissions_of("set_id"), 04755);
    CHECK_EQ(sys::lchown("set_id", -1, users_group), 0);
    CHECK_EQ(permissions_of("set_id"), 0755);

    CHECK_EQ(sys::mknod("fifo", S_IFIFO | 0600, 0), 0);
    CHECK_EQ(sys::mknod("device", S_IFCHR | 0600, make_device(1, 1)), -EPERM);
    CHECK_EQ(sys::chroot("."), -EPERM);
    CHECK_EQ(sys::vhangup(), -EPERM);
    CHECK_EQ(sys::mount("none", ".", "proc", 0, nullptr), -EPERM);
    CHECK_EQ(sys::umount("/proc"), -EPERM);
}
