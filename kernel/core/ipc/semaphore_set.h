// The records of semaphore sets.
#pragma once

#include "table.h"

#include <span>

// What a task owes one set when it exits.
struct sem_undo_record {
    static constexpr int set_removed = -1;

    sem_undo_record* next = nullptr; // of the same task
    int set_id = set_removed;
    chain_link set_link = {};
    s16 adjustments[SEM_MAX_PER_SET] = {};
};

// One call's operations. The record lies on the caller's stack, and in the set's queue while the
// caller sleeps.
struct sem_pending_op {
    // Values of `status` beside the final result, which whoever unlinks the record leaves there.
    static constexpr int waiting = -EINTR;
    static constexpr int retry = 1;

    std::span<const semaphore_operation> operations;
    pid_t pid = current->pid;
    sem_undo_record* undo = nullptr;
    bool takes = false; // some operation is negative
    bool changes_values = false;

    list_link link = {};
    wait_head sleeper = {};
    int status = waiting;
};

struct semaphore_set : ipc_object {
    struct semaphore {
        int value;
        pid_t last_user;
    };

    semaphore_set_status status = {};
    list<sem_pending_op, &sem_pending_op::link> pending = {};
    chain<sem_undo_record, &sem_undo_record::set_link> undo_records = {};
    semaphore semaphores[SEM_MAX_PER_SET] = {};
};

extern ipc_table<semaphore_set> sem_sets;

// Lets the sleepers go on whose operations have become possible. Call it after every change.
void sem_update_queue(semaphore_set& set);

// Ends a sleeper's call with `result`.
void finish_pending(sem_pending_op& pending, int result);
