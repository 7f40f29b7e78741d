// cp, mv, ln and rm.

#include "commands/commands.h"
#include "runtime/directory.h"

namespace {

// Carries out file operations on whole trees and reports failures as it meets them, under the name
// that failed. Copying, moving and linking share one walk over the operands, which works out a
// target for each source and hands the pair to a small function. Copying recurses between the tree
// and directory functions, passing down the status read at each level, and every result climbs
// back as a bool. A move between file systems depends on that bool, since the source is removed
// only after a complete copy.
bool is_directory(const stat_record& status)
{
    return (status.mode & S_IFMT) == S_IFDIR;
}

// Inode numbers repeat between file systems, so the device must match too. An `other_path` that
// does not exist counts as a different file.
bool same_file(const stat_record& one, const char* other_path)
{
    stat_record other;
    return sys::stat(other_path, &other) == 0 && one.device == other.device &&
           one.inode_number == other.inode_number;
}

std::string last_name(std::string path)
{
    // "a/b//" becomes "a/b" and gives "b"; the size test keeps a lone "/" from becoming empty.
    while (path.size() > 1 && path.ends_with('/'))
        path.pop_back();
    return base_name(path.c_str());
}

// Tells whether `visit` succeeded for every name.
bool for_each_child(const std::string& path, const std::function<bool(const std::string&)>& visit)
{
    auto names = list_directory(path.c_str());
    if (!names)
        return check(path, names.error());
    // `&=` does not short-circuit, so one failure is remembered while the remaining names are
    // still visited.
    bool succeeded = true;
    for (const std::string& name : *names) {
        // Following "." or ".." would send the recursive callers round in circles or up out of the
        // tree.
        if (name != "." && name != "..")
            succeeded &= visit(name);
    }
    return succeeded;
}

// The last operand is the target, or the directory that each source goes into.
void for_each_pair(const invocation& call, void (*act)(const invocation&, const char*, const char*))
{
    // Needs at least one operand. With exactly one, the loop below has no source and nothing
    // happens.
    const char* target = call.operands.back();
    stat_record status;
    bool into_directory = sys::stat(target, &status) == 0 && is_directory(status);
    if (!into_directory && call.operands.size() > 2)
        return complain(target, error_text(-ENOTDIR));
    // The joined path is a temporary that lives until `act` returns, so `act` must not keep the
    // pointer.
    for (const char* source : call.operands.first(call.operands.size() - 1))
        act(call, source, into_directory ? join_path(target, last_name(source)).c_str() : target);
}

bool copy_contents(const char* source, const char* target, const stat_record& status)
{
    // This must come before the target is opened, because O_TRUNC would empty the source.
    if (same_file(status, target)) {
        complain(target, "Is the same file");
        return false;
    }
    // Opened first, so that an unreadable source leaves an existing target as it was.
    descriptor input{sys::open(source, O_RDONLY)};
    if (!check(source, input))
        return false;
    descriptor output{sys::open(target, O_WRONLY | O_CREAT | O_TRUNC, status.mode & S_ACCESS_BITS)};
    return check(target, output) && for_each_piece(input, source, [&](std::string_view piece) {
               return check(target, write_all(output, piece));
           });
}

bool copy_link(const char* source, const char* target)
{
    // The array is zeroed and its last byte is never offered to readlink, which adds no terminator
    // itself.
    char text[PATH_MAX] = {};
    return check(source, sys::readlink(source, text, sizeof text - 1)) &&
           check(target, sys::symlink(text, target));
}

// Climbs from `path` through ".." until it meets `directory` or the root. For "d/x" and the
// directory d, the first step gives "d/x/..", which is d, so the answer is true.
bool lies_within(std::string path, const stat_record& directory)
{
    stat_record status;
    while (sys::stat(path.c_str(), &status) == 0 && !same_file(directory, path.c_str())) {
        path += "/..";
        // `status` still describes the level below. Only at the root is a directory its own
        // parent, so the climb ends there.
        if (same_file(status, path.c_str()))
            return false;
    }
    return same_file(directory, path.c_str());
}

bool copy_tree(const std::string& source, const std::string& target, bool keep_attributes);

bool copy_directory(const char* source, const char* target, const stat_record& status,
                    bool keep_attributes)
{
    // The owner needs full access to fill the directory: a source mode of 0555 is requested as
    // 0755.
    int error = sys::mkdir(target, (status.mode & S_ACCESS_BITS) | S_IRUSR | S_IWUSR | S_IXUSR);
    if (error != -EEXIST && !check(target, error))
        return false;
    // The target can be looked up only once it exists, hence after mkdir.
    if (lies_within(target, status)) {
        complain(target, "Is inside what is being copied");
        // Zero means that mkdir made the directory just now; one that existed before stays.
        if (!error)
            sys::rmdir(target);
        return false;
    }
    return for_each_child(source, [&](const std::string& name) {
        return copy_tree(join_path(source, name), join_path(target, name), keep_attributes);
    });
}

// The set-id bits are kept only along with the owner.
void copy_attributes(const char* target, const stat_record& status)
{
    // The owner comes first, since changing it can clear the set-id bits that chmod then sets.
    bool same_owner = sys::chown(target, status.uid, status.gid) == 0;
    sys::chmod(target, status.mode & (same_owner ? S_PERMISSION_BITS : S_ACCESS_BITS));
    file_times times{status.access_time, status.modification_time};
    sys::utime(target, &times);
}

bool copy_tree(const std::string& source, const std::string& target, bool keep_attributes)
{
    stat_record status;
    if (!check(source, sys::lstat(source.c_str(), &status)))
        return false;

    bool copied = false;
    switch (status.mode & S_IFMT) {
    case S_IFLNK:
        // Returns before the attributes are copied, as chmod and utime would act on the file that
        // the link points to.
        return copy_link(source.c_str(), target.c_str());
    case S_IFDIR:
        copied = copy_directory(source.c_str(), target.c_str(), status, keep_attributes);
        break;
    case S_IFREG:
        copied = copy_contents(source.c_str(), target.c_str(), status);
        break;
    default:
        copied = check(target, sys::mknod(target.c_str(), status.mode, status.special_device));
    }
    // Comes after the contents, because adding entries changes a directory's modification time.
    if (copied && keep_attributes)
        copy_attributes(target.c_str(), status);
    return copied;
}

bool remove_tree(const std::string& path)
{
    stat_record status;
    // A link to a directory is unlinked, not entered. If lstat fails, unlink fails as well and
    // supplies the error to report.
    if (sys::lstat(path.c_str(), &status) || !is_directory(status))
        return check(path, sys::unlink(path.c_str()));
    return for_each_child(
               path, [&](const std::string& name) { return remove_tree(join_path(path, name)); }) &&
           check(path, sys::rmdir(path.c_str()));
}

} // namespace

void command_cp(const invocation& call)
{
    for_each_pair(call, [](const invocation& call, const char* source, const char* target) {
        stat_record status;
        // With `r`, symbolic links are copied as links; without it, stat follows them and the
        // file's contents are copied.
        if (call.has('r'))
            copy_tree(source, target, false);
        else if (check(source, sys::stat(source, &status)) &&
                 check(source, is_directory(status) ? -EISDIR : 0))
            copy_contents(source, target, status);
    });
}

void command_mv(const invocation& call)
{
    for_each_pair(call, [](const invocation&, const char* source, const char* target) {
        int error = sys::rename(source, target);
        if (error != -EXDEV)
            check(source, error);
        else if (copy_tree(source, target, true))
            remove_tree(source);
    });
}

void command_ln(const invocation& call)
{
    for_each_pair(call, [](const invocation& call, const char* source, const char* target) {
        stat_record status;
        bool exists = sys::lstat(target, &status) == 0;
        // Unlinking a target that is the source itself could destroy the file's last name. The
        // target's status comes from lstat, so a symbolic link to the source is still replaced.
        if (exists && call.has('f') && !same_file(status, source))
            sys::unlink(target);
        int error = call.has('s') ? sys::symlink(source, target) : sys::link(source, target);
        // A hard link needs an existing source, so -ENOENT is blamed on it; a symbolic link may
        // hold any text, so there the target is named.
        check(error == -ENOENT && !call.has('s') ? source : target, error);
    });
}

void command_rm(const invocation& call)
{
    for (const char* path : call.operands) {
        stat_record status;
        int error = sys::lstat(path, &status);
        if ((error == -ENOENT && call.has('f')) || !check(path, error))
            continue;
        // Trailing slashes go first, so "a/../" is refused just like "..".
        std::string name = last_name(path);
        if (is_directory(status) && !call.has('r'))
            complain(path, error_text(-EISDIR));
        else if (name == "." || name == ".." || name.empty())
            complain(path, error_text(-EINVAL));
        else
            remove_tree(path);
    }
}
