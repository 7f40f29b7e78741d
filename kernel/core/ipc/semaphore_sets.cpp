// Making, inspecting, setting and removing semaphore sets.

#include "calls.h"
#include "semaphore_set.h"

// Carries out semget and semctl and prints the listing of sets. sys_semget leaves the key search
// to the table, which calls back into sem_new_set when a set must be made. sys_semctl answers the
// table-wide commands first, then finds one set and hands it to control_set and its helpers. A
// copy from user space can sleep, so what was copied is stored only after `removed` has been
// tested again.
constinit ipc_table<semaphore_set> sem_sets;

namespace {

// The sum of the counts of the sets in the table: raised in sem_new_set, lowered in sem_free_set
// and reported by SEM_INFO.
unsigned semaphores_in_use;

int sem_new_set(ipc_key key, unsigned count, u32 flags)
{
    if (count == 0)
        return -EINVAL;
    if (semaphores_in_use + count > SEM_MAX_TOTAL)
        return -ENOSPC;
    // The callback runs once the record is allocated, and nothing after it can fail, so the raised
    // total never has to be taken back.
    return sem_sets.add(key, flags, [&](semaphore_set& set) {
        set.status.count = count;
        semaphores_in_use += count;
        return true;
    });
}

void sem_free_set(semaphore_set& set)
{
    semaphores_in_use -= set.status.count;
    // The records are marked and not freed, because each is also linked into the list of the task
    // that owes it.
    while (sem_undo_record* record = set.undo_records.pop_front())
        record->set_id = sem_undo_record::set_removed;
    // The loop relies on finish_pending unlinking the record; one left in front would keep it
    // going for ever.
    while (sem_pending_op* pending = set.pending.front())
        finish_pending(*pending, -EIDRM);
    // This comes last because it drops the table's reference, after which only a caller's `ref`
    // keeps the record.
    sem_sets.remove(set);
}

// The sleeping operations that take from the semaphore, or else those that wait for it to be 0.
int count_waiters(const semaphore_set& set, unsigned number, bool takers)
{
    int count = 0;
    for (const sem_pending_op& pending : set.pending) {
        for (const semaphore_operation& operation : pending.operations) {
            // Counts operations, not tasks: a sleeper with changes of -1 and -2 on the same
            // semaphore adds 2 to the takers.
            count += operation.number == number && !(operation.flags & IPC_NOWAIT) &&
                     (takers ? operation.change < 0 : operation.change == 0);
        }
    }
    return count;
}

int inspect_one(const semaphore_set& set, unsigned number, int command)
{
    if (number >= set.status.count)
        return -EINVAL;
    if (int error = ipc_check_permission(set.status.permission, IPC_READ))
        return error;

    if (command == GETVAL)
        return set.semaphores[number].value;
    if (command == GETPID)
        return set.semaphores[number].last_user;
    return count_waiters(set, number, command == GETNCNT);
}

int get_all(const semaphore_set& set, user_ptr<void> buffer)
{
    if (int error = ipc_check_permission(set.status.permission, IPC_READ))
        return error;

    // The values are gathered before the copy, which may sleep, so the user gets the values of one
    // moment.
    u16 values[SEM_MAX_PER_SET];
    for (unsigned number = 0; number < set.status.count; ++number)
        values[number] = set.semaphores[number].value;
    return user_copy_out(buffer, values, set.status.count * sizeof(u16)) ? -EFAULT : 0;
}

// Nobody owes anything to a semaphore whose value has been set.
int set_values(semaphore_set& set, unsigned first, std::span<const u16> values)
{
    // Every value is checked before the first is stored, so a failure leaves the set as it was.
    // The span must not be empty, which holds because a set has at least one semaphore.
    if (std::ranges::max(values) > SEM_MAX_VALUE)
        return -ERANGE;
    if (set.removed)
        return -EIDRM;
    if (int error = ipc_check_permission(set.status.permission, IPC_WRITE))
        return error;

    for (unsigned number = first; u16 value : values) {
        for (sem_undo_record& record : set.undo_records)
            record.adjustments[number] = 0;
        set.semaphores[number++].value = value;
    }
    set.status.change_time = current_second();
    // Sleepers are looked at only after the last value is stored, so they are judged by the whole
    // new state.
    sem_update_queue(set);
    return 0;
}

int set_one(semaphore_set& set, unsigned number, address_t argument)
{
    if (number >= set.status.count)
        return -EINVAL;
    // Clamped, since plain narrowing would wrap: 65537 becomes 65535 here and not 1, and
    // set_values then checks the range.
    u16 value = std::min<address_t>(argument, UINT16_MAX);
    return set_values(set, number, {&value, 1});
}

int set_all(semaphore_set& set, user_ptr<const void> buffer)
{
    u16 values[SEM_MAX_PER_SET];
    if (user_copy_in(values, buffer, set.status.count * sizeof(u16)))
        return -EFAULT;
    return set_values(set, 0, {values, set.status.count});
}

int set_ownership(semaphore_set& set, user_ptr<const semaphore_set_status> buffer)
{
    semaphore_set_status wanted;
    if (int error = user_read_value(wanted, buffer))
        return error;
    if (set.removed)
        return -EIDRM;
    if (!may_administer(set.status.permission))
        return -EPERM;

    change_ownership(set.status.permission, wanted.permission);
    set.status.change_time = current_second();
    return 0;
}

int control_set(semaphore_set& set, unsigned number, int command, address_t argument)
{
    // The argument is an address for most commands, but SETVAL takes it as the value itself.
    user_ptr<void> buffer{argument};
    switch (command) {
    case GETPID:
    case GETVAL:
    case GETNCNT:
    case GETZCNT:
        return inspect_one(set, number, command);
    case GETALL:
        return get_all(set, buffer);
    case SETVAL:
        return set_one(set, number, argument);
    case SETALL:
        return set_all(set, buffer);
    case IPC_STAT:
        return sem_sets.copy_status(set, buffer);
    case IPC_SET:
        return set_ownership(set, buffer.as<semaphore_set_status>());
    case IPC_RMID:
        if (!may_administer(set.status.permission))
            return -EPERM;
        sem_free_set(set);
        return 0;
    default:
        return -EINVAL;
    }
}

int sem_proc_list(proc_read& read)
{
    constexpr const char* heading =
        "       key      semid perms nsems   uid   gid  cuid  cgid      otime      ctime\n";
    return sem_sets.list(read, heading,
                         [](bounded_writer& out, const semaphore_set_status& status) {
                             out.print("%5u", status.count);
                             print_owners(out, status.permission);
                             out.print("%10u %10u\n", status.operation_time, status.change_time);
                         });
}

} // namespace

BOOT_CODE void sem_set_init()
{
    add_ipc_listing("sysvipc/sem", sem_proc_list);
}

long sys_semget(ipc_key key, unsigned count, u32 flags)
{
    // This bound lets the arrays of SEM_MAX_PER_SET hold any set. A count of 0 passes, as it will
    // do for finding an existing set; sem_new_set refuses it.
    if (count > SEM_MAX_PER_SET)
        return -EINVAL;
    // An existing set may be larger than asked for: with 5 semaphores, a count of 3 succeeds and 6
    // gives -EINVAL.
    return sem_sets.get(
        key, flags, [&] { return sem_new_set(key, count, flags); },
        [&](const semaphore_set& set) { return count > set.status.count ? -EINVAL : 0; });
}

long sys_semctl(int id, int number, int command, address_t argument)
{
    if (id < 0 || number < 0 || command < 0)
        return -EINVAL;

    user_ptr<void> buffer{argument};
    if (command == IPC_INFO)
        return sem_sets.copy_summary(semaphore_limits{}, buffer);
    if (command == SEM_INFO) {
        // The limits record serves for usage too: two of its fields carry the number of sets and
        // of semaphores in use.
        semaphore_limits usage{.undo_size = sem_sets.count(),
                               .max_adjustment = static_cast<int>(semaphores_in_use)};
        return sem_sets.copy_summary(usage, buffer);
    }
    // Here `id` is a slot of the table and not an identifier; the identifier is what comes back.
    if (command == SEM_STAT)
        return sem_sets.copy_status_of_slot(id, buffer);

    // The `ref` lasts until the return, so the record outlives even an IPC_RMID inside
    // control_set.
    error_or<ref<semaphore_set>> set = sem_sets.find(id);
    return set ? control_set(*set, number, command, argument) : set.error();
}
