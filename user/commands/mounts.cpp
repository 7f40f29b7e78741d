// mount, umount and df.

#include "commands/commands.h"
#include "commands/nfs_mount.h"
#include "runtime/text.h"

#include <algorithm>
#include <vector>

namespace {

constexpr const char* mount_table = "/proc/mounts";

struct flag_option {
    std::string_view name;
    u32 set;
    u32 clear = 0;
};
constexpr flag_option flag_options[] = {
    {"defaults", 0},
    {"ro", MS_RDONLY},
    {"rw", 0, MS_RDONLY},
    {"nosuid", MS_NOSUID},
    {"nodev", MS_NODEV},
    {"noexec", MS_NOEXEC},
    {"sync", MS_SYNCHRONOUS},
    {"remount", MS_REMOUNT},
    {"mand", MS_MANDLOCK},
    {"noatime", MS_NOATIME},
    {"nodiratime", MS_NODIRATIME},
};

// Gives the options that are no flags, which are the file system's to read.
std::string apply_options(std::string_view options, u32& flags)
{
    std::string others;
    while (!options.empty()) {
        std::string_view option = take_until(options, ',');
        const flag_option* known = std::ranges::find(flag_options, option, &flag_option::name);
        if (known != std::end(flag_options))
            flags = (flags & ~known->clear) | known->set;
        else
            others.append(others.empty() ? "" : ",").append(option);
    }
    return others;
}

// In kilobytes, or in inodes.
void put_usage(const std::string& device, const std::string& directory, bool inodes)
{
    fs_statistics usage;
    if (!check(directory, sys::statfs(directory.c_str(), &usage)))
        return;
    if (inodes)
        return put_formatted("%-12s %9u %9u %9u  %s\n", device.c_str(), usage.files,
                             usage.files - usage.free_files, usage.free_files, directory.c_str());
    u32 kilobytes = usage.block_size / KB;
    put_formatted("%-12s %9u %9u %9u  %s\n", device.c_str(), usage.blocks * kilobytes,
                  (usage.blocks - usage.free_blocks) * kilobytes,
                  usage.available_blocks * kilobytes, directory.c_str());
}

// Of the file system that holds `path`, or of all if it is null.
void put_usages(std::string_view mounts, const char* path, bool inodes)
{
    stat_record wanted, mounted;
    if (path && !check(path, sys::stat(path, &wanted)))
        return;
    while (!mounts.empty()) {
        std::string_view line = take_until(mounts, '\n');
        std::string device(take_word(line));
        std::string directory(take_word(line));
        if (!path ||
            (sys::stat(directory.c_str(), &mounted) == 0 && mounted.device == wanted.device))
            put_usage(device, directory, inodes);
    }
}

// The kernel copies a type or option text up to the end of the memory area that holds it, and
// refuses a copy that ends at the top of user memory, as one from the stack does.
std::vector<char> on_heap(std::string_view text)
{
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    return copy;
}

} // namespace

void command_mount(const invocation& call)
{
    if (call.operands.empty())
        return put(file_contents(mount_table));

    u32 flags = MS_MAGIC | (call.has('r') ? MS_RDONLY : 0);
    std::string data = apply_options(call.has('o') ? call.value('o') : "", flags);
    if (call.operands.size() == 1 && !(flags & MS_REMOUNT))
        exit_with_usage();
    const char* device = call.operands.front();
    const char* directory = call.operands.back();
    if (call.has('t') && std::string_view(call.value('t')) == "nfs")
        return mount_nfs(device, directory, flags, data);
    const std::vector<char> type = on_heap(call.has('t') ? call.value('t') : "ext2");
    const std::vector<char> options = on_heap(data);
    if (check(directory, sys::access(directory, F_OK)))
        check(device, sys::mount(device, directory, type.data(), flags,
                                 data.empty() ? nullptr : options.data()));
}

void command_umount(const invocation& call)
{
    for (const char* path : call.operands)
        check(path, sys::umount_flags(path, call.has('f') ? UMOUNT_FORCE : 0));
}

void command_df(const invocation& call)
{
    std::string mounts = file_contents(mount_table);
    const bool inodes = call.has('i');
    put(inodes ? "Device          Inodes     Used      Free  Mounted on\n"
               : "Device              KB      Used Available  Mounted on\n");
    if (call.operands.empty())
        put_usages(mounts, nullptr, inodes);
    for (const char* path : call.operands)
        put_usages(mounts, path, inodes);
}
