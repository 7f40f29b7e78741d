// Operating on semaphores: all of a list or nothing of it, in the order of arrival, with undo.
//
// A sleeper whose list only gives or waits for zero has it carried out by whoever makes that
// possible. One that takes is woken to try for itself, and holds up the queue until it has.

#include "calls.h"
#include "core/ipc.h"
#include "core/printk.h"
#include "semaphore_set.h"

namespace {

constexpr int MUST_WAIT = 1;

enum class attempt : bool { apply, test_only };

// `direction` is 1 to make the operation and -1 to take it back.
void apply_operation(semaphore_set& set, const semaphore_operation& operation,
                     sem_undo_record* undo, int direction)
{
    set.semaphores[operation.number].value += direction * operation.change;
    if (operation.flags & SEM_UNDO)
        undo->adjustments[operation.number] -= direction * operation.change;
}

int obstacle_to(const semaphore_operation& operation, int value)
{
    if (operation.change == 0 ? value != 0 : value + operation.change < 0)
        return operation.flags & IPC_NOWAIT ? -EAGAIN : MUST_WAIT;
    return value + operation.change > SEM_MAX_VALUE ? -ERANGE : 0;
}

// Returns 0, `MUST_WAIT` or an error.
int sem_try_operations(semaphore_set& set, const sem_pending_op& call, attempt kind)
{
    size_t applied = 0;
    int result = 0;
    for (const semaphore_operation& operation : call.operations) {
        result = obstacle_to(operation, set.semaphores[operation.number].value);
        if (result)
            break;
        apply_operation(set, operation, call.undo, 1);
        ++applied;
    }

    if (result || kind == attempt::test_only) {
        while (applied)
            apply_operation(set, call.operations[--applied], call.undo, -1);
        return result;
    }

    for (const semaphore_operation& operation : call.operations)
        set.semaphores[operation.number].last_user = call.pid;
    set.status.operation_time = current_second();
    return 0;
}

// Frees the records of removed sets on the way, so that they cannot pile up.
sem_undo_record* undo_record_for(semaphore_set& set)
{
    int id = sem_sets.id_of(set);
    for (sem_undo_record** link = &current->sem_undo; *link;) {
        if ((*link)->set_id == id)
            return *link;
        if ((*link)->set_id == sem_undo_record::set_removed)
            kmalloc_delete(std::exchange(*link, (*link)->next));
        else
            link = &(*link)->next;
    }

    auto* record = kmalloc_new<sem_undo_record>(ALLOC_ATOMIC, current->sem_undo, id);
    if (record) {
        current->sem_undo = record;
        set.undo_records.push_front(*record);
    }
    return record;
}

int prepare_call(semaphore_set& set, sem_pending_op& call)
{
    bool wants_undo = false;
    for (const semaphore_operation& operation : call.operations) {
        if (operation.number >= set.status.count)
            return -EFBIG;
        wants_undo |= bool(operation.flags & SEM_UNDO);
        call.takes |= operation.change < 0;
        call.changes_values |= operation.change != 0;
    }
    if (int error =
            ipc_check_permission(set.status.permission, call.changes_values ? IPC_WRITE : IPC_READ))
        return error;

    call.undo = wants_undo ? undo_record_for(set) : nullptr;
    return wants_undo && !call.undo ? -ENOMEM : 0;
}

int sleep_until_done(semaphore_set& set, sem_pending_op& call)
{
    if (call.changes_values)
        set.pending.push_back(call);
    else
        set.pending.push_front(call);
    current->sem_sleeping = &call;

    for (;;) {
        if (call.status == sem_pending_op::waiting)
            interruptible_sleep_on(call.sleeper);
        if (call.status != sem_pending_op::retry)
            break;
        call.status = sem_try_operations(set, call, attempt::apply);
        if (call.status != MUST_WAIT)
            break;

        // Somebody was quicker. Those behind were held up for nothing, and get their turn. What
        // they give may change this call's status again before it sleeps.
        call.status = sem_pending_op::waiting;
        sem_update_queue(set);
    }

    current->sem_sleeping = nullptr;
    call.link.unlink_if_linked();
    return call.status;
}

void undo_adjustments(semaphore_set& set, sem_undo_record& record)
{
    record.set_link.unlink();
    for (unsigned number = 0; number < set.status.count; ++number) {
        semaphore_set::semaphore& each = set.semaphores[number];
        each.value = std::clamp(each.value + record.adjustments[number], 0, SEM_MAX_VALUE);
        each.last_user = current->pid;
    }
    set.status.operation_time = current_second();
    sem_update_queue(set);
}

} // namespace

void finish_pending(sem_pending_op& pending, int result)
{
    pending.status = result;
    pending.link.unlink();
    wake_interruptible_sleepers(pending.sleeper);
}

void sem_update_queue(semaphore_set& set)
{
    sem_pending_op* next = set.pending.front();
    while (next && next->status != sem_pending_op::retry) {
        sem_pending_op& pending = *std::exchange(next, set.pending.after(*next));
        int result =
            sem_try_operations(set, pending, pending.takes ? attempt::test_only : attempt::apply);
        if (result == MUST_WAIT)
            continue;

        if (result == 0 && pending.takes) {
            pending.status = sem_pending_op::retry;
            wake_interruptible_sleepers(pending.sleeper);
            return;
        }
        finish_pending(pending, result);

        // What it gave may be what an earlier sleeper waits for.
        if (result == 0 && pending.changes_values)
            next = set.pending.front();
    }
}

long sys_semop(int id, user_ptr<const semaphore_operation> user_operations, unsigned count)
{
    if (count == 0 || id < 0)
        return -EINVAL;
    if (count > SEM_MAX_OPERATIONS)
        return -E2BIG;
    semaphore_operation operations[SEM_MAX_OPERATIONS];
    if (user_copy_in(operations, user_operations, count * sizeof(semaphore_operation)))
        return -EFAULT;

    error_or<ref<semaphore_set>> set = sem_sets.find(id);
    if (!set)
        return set.error();
    sem_pending_op call{{operations, count}};
    if (int error = prepare_call(*set, call))
        return error;

    int result = sem_try_operations(*set, call, attempt::apply);
    if (result == MUST_WAIT)
        result = sleep_until_done(*set, call);
    if (call.changes_values)
        sem_update_queue(*set);
    return result;
}

void sem_exit()
{
    // Only after a fault in the middle of a call.
    if (sem_pending_op* pending = std::exchange(current->sem_sleeping, nullptr))
        pending->link.unlink_if_linked();

    while (current->sem_undo) {
        owned<sem_undo_record> record{std::exchange(current->sem_undo, current->sem_undo->next)};
        error_or<ref<semaphore_set>> set = sem_sets.find(record->set_id);
        if (!set)
            continue;
        if (record->set_link.linked())
            undo_adjustments(*set, *record);
        else
            printk("sem_exit undo list error id=%d\n", record->set_id);
    }
}
