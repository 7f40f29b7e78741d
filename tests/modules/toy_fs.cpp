// A file system of a few fixed files, which fills in the hooks that no built-in one uses. Every
// directory holds the same names, whose case does not matter.

#include "core/module.h"
#include "core/scheduler.h"
#include "lib/string.h"
#include "support/check.h"
#include "vfs/buffer_flush.h"
#include "vfs/locks.h"
#include "vfs/mount.h"

namespace {

// By inode number. "stale" gets a number above these at every lookup.
enum node_number : u32 { root, sub, sized, slow, bad, socket, append_only, immutable, node_count };
// Indexed by `node_number`, so both must keep the same order. "stale" and "alias" are missing
// because `lookup` handles them itself.
constexpr const char* names[] = {
    "", "sub", "sized", "slow", "bad", "socket", "append_only", "immutable",
};

struct toy_mount {
    char flavour[16];
    // `lookup` and `read_super` count up, the `iput` hook counts down, and `put_super` checks that
    // unmounting has brought it back to 0.
    int entries; // positive ones that have not been given back
};

toy_mount& mount_of(const dentry& entry)
{
    return entry.superblock->fs_part.as<toy_mount>();
}

bool same_name(std::string_view a, std::string_view b)
{
    // The sizes are compared first, since `strnicmp` looks at no more than `a.size()` characters
    // and would take "sub" for the start of a longer name.
    return a.size() == b.size() && strnicmp(a.data(), b.data(), a.size()) == 0;
}

// Every name hashes to 0, so "SIZED" and "sized" meet in one chain, where `compare` returns 0 for
// a match. "?" is refused while hashing. "stale" never passes `revalidate`, so it is looked up
// afresh each time. `iput` takes the reference by value and so drops it on return.
constexpr dentry_cache_operations entry_operations = {
    .revalidate = [](dentry& entry, unsigned) { return entry.name.view() != "stale"; },
    .hash = [](dentry&,
               name_record& name) { return name.hash = 0, name.view() == "?" ? -ERANGE : 0; },
    .compare = [](dentry&, const name_record& a,
                  const name_record& b) { return same_name(a.view(), b.view()) ? 0 : 1; },
    .iput = [](dentry& entry, ref<inode>) { --mount_of(entry).entries; },
};

error_or<ref<dentry>> lookup(inode& directory, dentry& entry)
{
    superblock& super = *directory.superblock;
    // Answers with an entry that already exists, the root, in place of the new one. The null
    // returned at the end means that `entry` itself is used.
    if (entry.name.view() == "alias")
        return ref{super.root};

    ref<inode> node;
    if (entry.name.view() == "stale")
        node = iget(super, iunique(super, node_count));
    // No break is needed, as no two names are equal. A name that matches nothing leaves `node`
    // null and becomes a negative entry.
    for (u32 number = 0; number < node_count; ++number)
        if (same_name(entry.name.view(), names[number]))
            node = iget(super, number);

    // Negative entries are not counted, because without an inode they never reach the `iput` hook.
    if (node)
        ++mount_of(entry).entries;
    // The hooks must be there before `d_add` makes the entry visible to other lookups.
    entry.operations = &entry_operations;
    d_add(entry, std::move(node));
    return nullptr;
}

// `entry` is "/mnt/sub/sized", and the only thing in use.
void check_caches(dentry& entry)
{
    dentry& parent = *entry.parent;
    superblock& super = *entry.superblock;
    // Parent, hash and length all have to fit. The second check gives the wrong parent; the third
    // passes because the root is its own parent, which "sub" in the fourth is not.
    CHECK(d_validate(&entry, &parent, entry.name.hash, entry.name.length));
    CHECK(!d_validate(&entry, super.root.get(), entry.name.hash, entry.name.length));
    CHECK(d_validate(super.root.get(), super.root.get(), 0, 0));
    CHECK(!d_validate(&parent, &parent, 0, 0));

    CHECK(is_root_busy(*super.root));
    // Taking away the open file's count by hand makes the tree look idle. It must be put back, as
    // the file is still open.
    --entry.d_count;
    CHECK(!is_root_busy(*super.root));
    ++entry.d_count;

    // Found through the `compare` hook despite its case. "bad" exists but has not been looked up,
    // and the search covers only cached entries, so it gives 0.
    name_record name = hashed_name("SIZED");
    CHECK_EQ(find_inode_number(parent, name), sized);
    name = hashed_name("bad");
    CHECK_EQ(find_inode_number(parent, name), 0);

    // Too short for "/mnt/sub/sized", which needs 15 bytes. The path is built from its end: the
    // terminator and "/sized" take 7, "/sub" 4, and the 1 left cannot hold "/mnt".
    char buffer[12];
    CHECK_EQ(d_path(entry, buffer, sizeof buffer), "/sub/sized");

    // With 1001 in use, the first free number above 1000 is 1002.
    ref<inode> taken = iget(super, 1001);
    CHECK_EQ(iunique(super, 1000), 1002);
    CHECK(igrab(*taken) == taken);
    // `igrab` must refuse an inode that is being freed. The flag comes off again before `taken`
    // drops its reference.
    taken->state |= inode_state::freeing;
    CHECK(!igrab(*taken));
    taken->state &= ~inode_state::freeing;
}

// While it is not 0, writing an inode has a rival fetch the inode of this number.
u32 contested;
[[clang::no_destroy]] constinit ref<inode> rivals_inode;

void write_inode(inode& node)
{
    printk("toy: wrote mode %o\n", node.mode);
    // Zeroed before the `iget`, so that a further write caused by it does not start another rival.
    if (u32 number = std::exchange(contested, 0))
        rivals_inode = iget(*node.superblock, number);
}

// With the pool at its limit, an `iget` that finds no record writes the dirty inodes to get one.
void check_contested_inode(inode& dirty)
{
    // Keeps every inode in use, so none can be reclaimed and the pool reaches its limit.
    ref<inode> held[128];
    for (ref<inode>& node : held) {
        // Done in each round, since an earlier round may have written the inode and left it with
        // nothing to write.
        mark_inode_dirty(dirty);
        contested = iunique(*dirty.superblock, node_count);
        node = iget(*dirty.superblock, contested);
        // The rival got in while `iget` was making room. Both must now hold the same inode; two
        // for one number would be an error.
        if (rivals_inode) {
            CHECK(node == std::exchange(rivals_inode, nullptr));
            return;
        }
    }
    CHECK(false, "the pool never ran out");
}

// Clients 1 and 2 wait for each other, as a lock manager lets them. Client 3 meets that circle.
void check_blocked_locks(open_file& file)
{
    // Static, so that the `notify` lambda can reach it without a capture and remain a plain
    // function.
    static int notified;
    auto request = [&](pid_t client, s32 byte, u8 type = F_WRLCK) {
        return file_lock{{.owner = current->files,
                          .pid = client,
                          .file = &file,
                          .flags = lock_flag::posix,
                          .type = type,
                          .start = byte,
                          .end = byte,
                          .notify = [](file_lock&) { ++notified; }}};
    };

    // Client 1 holds byte 1 and wants byte 2; client 2 holds byte 2 and wants byte 1.
    file_lock held[] = {request(1, 1), request(2, 2)};
    file_lock waiting[] = {request(1, 2), request(2, 1)};
    for (file_lock& lock : held)
        CHECK_EQ(posix_lock_file(file, lock, false), 0);
    for (file_lock& lock : waiting)
        posix_block_lock(*posix_test_lock(file, lock), lock);

    // Byte 1 leads to client 1, from there to client 2 and back to client 1, never to client 3.
    // The deadlock search has to end all the same, and the pending signal then cuts the wait
    // short.
    file_lock outsider = request(3, 1);
    current->sigpending = true;
    CHECK_EQ(posix_lock_file(file, outsider, true), -ERESTARTSYS);
    current->sigpending = false;

    // Removed by hand, so it gets no notice. Unlocking byte 1 notifies the other waiter, which
    // makes the single notice expected below.
    posix_unblock_lock(waiting[0]);
    for (file_lock& lock : held) {
        lock.type = F_UNLCK;
        CHECK_EQ(posix_lock_file(file, lock, false), 0);
    }
    CHECK_EQ(notified, 1);
    // Notifying must also unlink the waiter, which lives on this stack.
    CHECK(!waiting[1].waiter_link.linked());
}

int lock_file(open_file&, unsigned command, file_lock& lock)
{
    printk("toy: lock of type %d at %d\n", lock.type, lock.start);
    if (command == F_GETLK)
        lock.pid = 4242;
    // Only the waiting form is refused; `F_SETLK` and `F_GETLK` succeed.
    return command == F_SETLKW ? -ENOLCK : 0;
}

// `ioctl` runs the checks, with `check_caches` first because it needs the file's entry to be the
// only thing in use. The other hooks return fixed results that a caller can recognise: a write of
// 0 bytes, -ENOSPC on flush, -ENOMEM from `fasync`.
constexpr open_file_operations file_operations = {
    .write = [](open_file&, user_ptr<const char>, size_t, s64&) { return 0L; },
    .ioctl =
        [](inode&, open_file& file, unsigned, unsigned long) {
            check_caches(*file.dentry);
            check_blocked_locks(file);
            check_contested_inode(file.inode());
            return 0;
        },
    .flush = [](open_file&) { return -ENOSPC; },
    .fsync = file_fsync,
    .fasync = [](int, open_file&, bool) { return -ENOMEM; },
    .lock = lock_file,
};

// Each revalidation raises the group id by one, which makes the calls countable from outside.
constexpr inode_operations file_node_operations = {
    .default_file_operations = &file_operations,
    .revalidate = [](dentry& entry) { return ++entry.inode->gid, 0; },
};

constexpr inode_operations directory_operations = {
    .lookup = lookup,
    .rename = [](inode&, dentry&, inode&, dentry&) { return 0; },
};

const socket_file_operations* previous_socket_files;

// A write claims to have taken everything and a read gives 0. `fcntl` returns the sum of its
// arguments, which shows that both arrived.
constexpr socket_file_operations socket_operations = {
    .vector_io = [](io_direction direction, inode&, open_file&, std::span<io_vector>,
                    size_t total) -> long { return direction == io_direction::write ? total : 0; },
    .fcntl = [](open_file&, unsigned command, unsigned long argument) -> long {
        return command + argument;
    },
};

void read_inode(inode& node)
{
    if (node.number == slow) {
        // Nobody wakes this queue, so the read takes a tenth of a second, during which others can
        // ask for the same inode. The size then tells how often it has been read.
        wait_head nobody;
        sleep_on_timeout(nobody, HZ / 10);
        static int readings;
        node.size = ++readings;
    }

    // Relies on `root` and `sub` being the first two numbers.
    bool is_directory = node.number <= sub;
    node.mode = (is_directory ? S_IFDIR : S_IFREG) | S_ACCESS_BITS;
    node.operations = is_directory ? &directory_operations : &file_node_operations;
    node.holds_socket = node.number == socket;
    // The length of the mount's flavour, 5 for "mover".
    if (node.number == root)
        node.size = strlen(node.superblock->fs_part.as<toy_mount>().flavour);
    if (node.number == append_only)
        node.flags = inode_flag::append_only;
    if (node.number == immutable)
        node.flags = inode_flag::immutable;
    // Comes last, so that the settings above do not overwrite what `make_bad_inode` puts in.
    if (node.number == bad)
        make_bad_inode(node);
}

constexpr superblock_operations super_operations = {
    .read_inode = read_inode,
    .write_inode = write_inode,
    .put_super = [](superblock& super) { CHECK_EQ(super.fs_part.as<toy_mount>().entries, 0); },
    .write_super = [](superblock&) { printk("toy: wrote the superblock\n"); },
    .umount_begin = [](superblock&) { printk("toy: forced\n"); },
};

superblock* read_super(superblock& super, char* data, bool)
{
    std::string_view flavour = data;
    // The flavour and the operations must be in place before `iget`, which calls `read_inode` for
    // the root, and that reads the flavour.
    copy_string(super.fs_part.as<toy_mount>().flavour, flavour);
    super.operations = &super_operations;
    if (flavour == "mover")
        super.flags |= MS_MOVES_DENTRIES;

    ref<inode> node = iget(super, root);
    // Fails with the root inode already fetched; `node` gives it back on return.
    if (flavour == "fail")
        return nullptr;

    super.root = d_alloc_root(std::move(node));
    // The root gets the hooks as well, so the count added next is taken off when its inode is
    // released.
    super.root->operations = &entry_operations;
    ++mount_of(*super.root).entries;
    return &super;
}

constinit fs_type toy_type = {
    .name = "toy_fs",
    .flags = 0,
    .module = &this_module,
    .superblock_reader = read_super,
    .list_options =
        [](const superblock& super, bounded_writer& out) {
            out.print(",flavour=%s", super.fs_part.as<toy_mount>().flavour);
        },
};

} // namespace

int init_module()
{
    // The name is taken, so registering fails. Unregistering goes by the object, not the name, and
    // this one was never entered, so it may live on the stack.
    fs_type namesake = {.name = "ext2"};
    CHECK_EQ(register_filesystem(&namesake), -EBUSY);
    CHECK_EQ(unregister_filesystem(&namesake), -EINVAL);

    // Replaces the operations of all socket files until `cleanup_module` puts the old ones back.
    previous_socket_files = std::exchange(socket_files, &socket_operations);
    return register_filesystem(&toy_type);
}

void cleanup_module()
{
    socket_files = previous_socket_files;
    CHECK_EQ(unregister_filesystem(&toy_type), 0);
}
