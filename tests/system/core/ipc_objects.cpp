// What message queues, semaphore sets and shared-memory segments have in common.

#include "runtime/ipc.h"
#include "support/memory.h"
#include "support/tasks.h"

#include <string>

namespace {

// Runs the same checks over message queues, semaphore sets and shared memory by looping over the
// kinds table, whose function pointers give the three call families one signature. Objects are
// created through get, touched through write, and read, changed or removed through control. They
// live in the kernel, so a loop has to remove what it creates, or a later round would find the key
// or the slots taken. An id is sequence * IPC_SLOTS + slot, and the tests use this to tell a slot
// from the object now in it.
constexpr ipc_key key = 4711;
constexpr gid_t friends = 77;
constexpr s32 noon = 1'000'000'000;

// The two listing texts hold only for an object that get made with mode 0640, in process 1, while
// the clock stood at noon.
struct object_kind {
    const char* name;
    long (*get)(ipc_key key, u32 flags);
    long (*control)(int id, int command, void* buffer);
    long (*write)(int id);
    int status_by_slot;
    const char* heading;
    const char* first_line;
};

constexpr object_kind kinds[] = {
    {"msg", sys::msgget, sys::msgctl,
     [](int id) {
         // An empty message consists of nothing but its type, so a lone s32 serves as the whole
         // buffer.
         s32 type = 1;
         return sys::msgsnd(id, &type, 0);
     },
     MSG_STAT,
     "       key      msqid perms cbytes  qnum lspid lrpid   uid   gid  cuid  cgid      stime      "
     "rtime      ctime",
     "      4711          0   640      0     0     0     0     0     0     0     0          0     "
     "     0 1000000000"},
    {"sem", [](ipc_key key, u32 flags) { return sys::semget(key, 2, flags); },
     [](int id, int command, void* buffer) { return sys::semctl(id, 0, command, buffer); },
     [](int id) { return sys::semop(id, {{0, 1}}); }, SEM_STAT,
     "       key      semid perms nsems   uid   gid  cuid  cgid      otime      ctime",
     "      4711          0   640     2     0     0     0     0          0 1000000000"},
    {"shm", [](ipc_key key, u32 flags) { return sys::shmget(key, 100, flags); }, sys::shmctl,
     [](int id) {
         // Attaching without flags asks for write access too. Detaching at once keeps the segment
         // removable, and a failed attach hands back its negative error.
         long address = sys::shmat(id);
         return address < 0 ? address : sys::shmdt(address);
     },
     SHM_STAT,
     "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime "
     "     dtime      ctime",
     "      4711          0   640        100     1     0      0     0     0     0     0          0 "
     "         0 1000000000"},
};

// The longest of the three records, which all start with the permission.
using any_status = message_queue_status;

std::string_view listing_of(const object_kind& kind)
{
    return file_text(formatted("/proc/sysvipc/%s", kind.name));
}

long remove(const object_kind& kind, int id)
{
    return kind.control(id, IPC_RMID, nullptr);
}

} // namespace

TEST_CASE_IN_INIT(keys_and_identifiers)
{
    for (const object_kind& kind : kinds) {
        print("%s\n", kind.name);
        // Set again for each kind, just before the creation, so that ctime reads 1000000000 in the
        // listing.
        sys::stime(&noon);
        CHECK_EQ(kind.get(key, 0640), -ENOENT);
        CHECK_EQ(kind.get(key, IPC_CREAT | 0640), 0);
        CHECK_EQ(kind.get(key, IPC_CREAT), 0);
        CHECK_EQ(kind.get(key, IPC_CREAT | IPC_EXCL), -EEXIST);
        CHECK_EQ(listing_of(kind), formatted("%s\n%s\n", kind.heading, kind.first_line));

        // IPC_PRIVATE makes a new object even without IPC_CREAT. Slot 0 is in use, so it lands in
        // slot 1.
        CHECK_EQ(kind.get(IPC_PRIVATE, 0), 1);
        CHECK_EQ(remove(kind, 0), 0);
        CHECK_EQ(kind.write(0), -EINVAL);
        // Slot 0 is used again with the next sequence number, so the id is 1 * IPC_SLOTS + 0. The
        // old id 0 now meets a stranger in its slot and gives -EIDRM, where the empty slot gave
        // -EINVAL.
        CHECK_EQ(kind.get(key, IPC_CREAT), IPC_SLOTS);
        CHECK_EQ(kind.write(0), -EIDRM);
        CHECK_EQ(remove(kind, 0), -EIDRM);
        CHECK_EQ(kind.write(-1), -EINVAL);

        any_status status;
        // This command takes a slot instead of an id and returns the full id of the object found
        // there.
        CHECK_EQ(kind.control(0, kind.status_by_slot, &status), IPC_SLOTS);
        CHECK_EQ(status.permission.key, key);
        CHECK_EQ(kind.control(2, kind.status_by_slot, &status), -EINVAL);
        CHECK_EQ(kind.control(1, 99, &status), -EINVAL);
        // 1 is both a slot and the id of the first object in it, so one argument suits all four
        // commands.
        for (int command : {IPC_STAT, IPC_SET, IPC_INFO, kind.status_by_slot})
            CHECK_EQ(kind.control(1, command, bad_pointer()), -EFAULT, "command %d", command);

        // IPC_INFO returns the highest slot in use: 1 while the private object lives, 0 once it is
        // gone.
        CHECK_EQ(kind.control(0, IPC_INFO, &status), 1);
        CHECK_EQ(remove(kind, 1), 0);
        CHECK_EQ(kind.control(0, IPC_INFO, &status), 0);
        CHECK_EQ(remove(kind, IPC_SLOTS), 0);
    }
}

TEST_CASE(a_full_table_is_listed_whole_in_pieces_of_any_size)
{
    for (const object_kind& kind : kinds) {
        int ids[IPC_SLOTS];
        for (int& id : ids)
            REQUIRE((id = kind.get(IPC_PRIVATE, 0)) >= 0);
        CHECK_EQ(kind.get(IPC_PRIVATE, 0), -ENOSPC);

        std::string whole{listing_of(kind)}, pieces;
        descriptor file{sys::open(formatted("/proc/sysvipc/%s", kind.name), O_RDONLY)};
        // 977 is prime, so the reads break off at shifting places within the lines, and the kernel
        // has to resume in the middle of one.
        char piece[977];
        for (long count; (count = sys::read(file, piece, sizeof piece)) > 0;)
            pieces.append(piece, count);
        CHECK(pieces == whole, "%s", kind.name);

        std::string_view lines = whole;
        // Drops the heading. After it, word 1 of each line is the id, and the lines follow the
        // order of creation because free slots are filled from the bottom.
        take_until(lines, '\n');
        for (int id : ids) {
            CHECK_EQ(parse_number(word_at(take_until(lines, '\n'), 1)).value_or(-1), id);
            remove(kind, id);
        }
        CHECK_EQ(lines, "");
    }
}

TEST_CASE(one_class_of_bits_decides)
{
    // The child is an ordinary user with friends as supplementary group. The owner's bits decide
    // for the owner, otherwise the group's, otherwise the rest: 0066 shuts the owner out, and 0646
    // lets a friend read but not write, although strangers could. Changing or removing takes
    // ownership, whatever the bits say.
    constexpr struct {
        uid_t uid;
        gid_t gid;
        mode_t mode;
        int read, write, change;
    } rows[] = {
        {ordinary_user, 0, 0600, 0, 0, 0},
        {ordinary_user, 0, 0066, -EACCES, -EACCES, 0},
        {0, friends, 0646, 0, -EACCES, -EPERM},
        {0, 0, 0660, -EACCES, -EACCES, -EPERM},
        {0, 0, 0006, 0, 0, -EPERM},
    };
    for (const object_kind& kind : kinds) {
        for (const auto& row : rows) {
            int id = kind.get(key, IPC_CREAT);
            CHECK_EQ(kind.write(id), 0, "privilege needs no bits");
            // A queue also takes its byte limit from IPC_SET. With a limit of zero the child's
            // send would find no room and wait.
            any_status wanted{.permission = {.uid = row.uid, .gid = row.gid, .mode = row.mode},
                              .max_bytes = MSG_QUEUE_BYTES};
            // Bits beyond the nine permission bits must be dropped, so the child expects to see
            // row.mode without them.
            wanted.permission.mode |= SHM_LOCKED | SHM_DEST;
            CHECK_EQ(kind.control(id, IPC_SET, &wanted), 0);

            int status = in_child([&] {
                // The groups come first, since setuid gives away the privilege that changing them
                // needs.
                sys::setgroups(1, &friends);
                sys::setgid(ordinary_user);
                sys::setuid(ordinary_user);
                any_status seen{};
                CHECK_EQ(kind.get(key, 0400), row.read ? row.read : id);
                CHECK_EQ(kind.control(id, IPC_STAT, &seen), row.read);
                // A refused IPC_STAT must leave the zeroed record untouched.
                CHECK_EQ(seen.permission.mode, row.read ? 0 : row.mode);
                // Success returns an id, not 0, so only the sign is compared.
                CHECK_EQ(kind.control(id % IPC_SLOTS, kind.status_by_slot, &seen) < 0,
                         row.read < 0);
                CHECK_EQ(kind.write(id), row.write);
                CHECK_EQ(kind.control(id, IPC_SET, &wanted), row.change);
                CHECK_EQ(remove(kind, id), row.change);
            });
            CHECK_EQ(status, 0, "%s with mode %o", kind.name, row.mode);
            // Needed for the rows where the child may not remove the object. In the others it is
            // gone already, and the result is ignored.
            remove(kind, id);
        }
    }
}

TEST_CASE(a_creation_without_memory_leaves_nothing)
{
    for (const object_kind& kind : kinds) {
        fail_each_call("kmalloc", [&] {
            // A success must land in slot 0, whatever its sequence number: a failed attempt that
            // kept its slot would push it to a higher one.
            long id = kind.get(key, IPC_CREAT | IPC_EXCL);
            CHECK(id == -ENOMEM || id % IPC_SLOTS == 0, "%s gave %ld", kind.name, id);
            return remove(kind, id) == 0;
        });
    }
    shared_memory_usage usage;
    sys::shmctl(0, SHM_INFO, &usage);
    CHECK(usage.segments == 0 && usage.pages == 0);
    semaphore_limits semaphores;
    sys::semctl(0, 0, SEM_INFO, &semaphores);
    // SEM_INFO reports what is in use through these two fields of the limits record, so both are
    // zero once no set is left.
    CHECK(semaphores.undo_size == 0 && semaphores.max_adjustment == 0);
}

TEST_CASE(the_multiplexer_checks_its_own_arguments)
{
    using enum ipc_call;
    int segment = sys::shmget(IPC_PRIVATE, 1, 0600);
    // A null pointer is refused as an argument, a bad one fails when it is followed. The last row
    // passes a valid place for the address, so its -EINVAL comes from the version number 1 and not
    // from the pointer.
    const struct {
        u32 operation;
        const void *third, *pointer;
        int error;
    } rows[] = {
        {4, nullptr, nullptr, -EINVAL},
        {sys::ipc_operation(semctl), nullptr, nullptr, -EINVAL},
        {sys::ipc_operation(semctl), nullptr, bad_pointer(), -EFAULT},
        {sys::ipc_operation(msgrcv), nullptr, nullptr, -EINVAL},
        {sys::ipc_operation(msgrcv), nullptr, bad_pointer(), -EFAULT},
        {sys::ipc_operation(shmat), bad_pointer(), nullptr, -EFAULT},
        {sys::ipc_operation(shmat, 1), &segment, nullptr, -EINVAL},
    };
    for (auto [operation, third, pointer, error] : rows)
        CHECK_EQ(sys::ipc(operation, segment, 0, third, pointer), error, "call %#x", operation);
}
