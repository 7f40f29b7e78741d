// System V IPC: message queues, semaphore sets and shared-memory segments.
#pragma once

#include "abi/types.h"

// The low half of the first argument of the IPC call. The high half is a version.
enum class ipc_call : u16 {
    semop = 1,
    semget = 2,
    semctl = 3,
    msgsnd = 11,
    msgrcv = 12,
    msgget = 13,
    msgctl = 14,
    shmat = 21,
    shmdt = 22,
    shmget = 23,
    shmctl = 24,
};
constexpr unsigned IPC_VERSION_SHIFT = 16;

using ipc_key = s32;
constexpr ipc_key IPC_PRIVATE = 0;

constexpr u32 IPC_MODE_BITS = 0777;
constexpr u32 IPC_CREAT = 0x200;
constexpr u32 IPC_EXCL = 0x400;
constexpr u32 IPC_NOWAIT = 0x800;

// The commands that all three kinds have.
constexpr int IPC_RMID = 0;
constexpr int IPC_SET = 1;
constexpr int IPC_STAT = 2;
constexpr int IPC_INFO = 3;

// Of each kind. An identifier is its object's sequence number times this, plus its slot.
constexpr unsigned IPC_SLOTS = 128;

struct ipc_permission {
    ipc_key key;
    uid_t uid;
    gid_t gid;
    uid_t creator_uid;
    gid_t creator_gid;
    mode_t mode;
    u16 sequence;
    u16 padding;
};
static_assert(sizeof(ipc_permission) == 28);

// Messages. A user's buffer is a 32-bit type followed by the text.

constexpr u32 MSG_NOERROR = 0x1000; // cut a message that is too long
constexpr u32 MSG_EXCEPT = 0x2000;  // any type but the one given

constexpr int MSG_STAT = 11; // by slot
constexpr int MSG_INFO = 12;

constexpr int MSG_MAX_SIZE = 4056;
constexpr int MSG_QUEUE_BYTES = 16384;

struct message_queue_status {
    ipc_permission permission;
    u32 reserved_links[2];
    s32 send_time, receive_time, change_time;
    u32 reserved_waits[8];
    u16 bytes;
    u16 messages;
    u16 max_bytes;
    u16 padding;
    pid_t last_sender, last_receiver;
};
static_assert(sizeof(message_queue_status) == 96);

// For MSG_INFO, `pool`, `map` and `total` are the queues, messages and bytes in use.
struct message_limits {
    int pool = 2048;
    int map = MSG_QUEUE_BYTES;
    int max_size = MSG_MAX_SIZE;
    int queue_bytes = MSG_QUEUE_BYTES;
    int queues = IPC_SLOTS;
    int segment_size = 16;
    int total = MSG_QUEUE_BYTES;
    int segments = 0xffff;
};
static_assert(sizeof(message_limits) == 32);

// How version 0 of the receive call passes two of its arguments.
struct old_receive_arguments {
    address_t buffer;
    s32 type;
};
static_assert(sizeof(old_receive_arguments) == 8);

// Semaphores.

constexpr u32 SEM_UNDO = 0x1000;

constexpr int GETPID = 11;
constexpr int GETVAL = 12;
constexpr int GETALL = 13;
constexpr int GETNCNT = 14;
constexpr int GETZCNT = 15;
constexpr int SETVAL = 16;
constexpr int SETALL = 17;
constexpr int SEM_STAT = 18; // by slot
constexpr int SEM_INFO = 19;

constexpr unsigned SEM_MAX_PER_SET = 32;
constexpr unsigned SEM_MAX_TOTAL = 4096;
constexpr unsigned SEM_MAX_OPERATIONS = 32;
constexpr int SEM_MAX_VALUE = 32767;

struct semaphore_operation {
    u16 number;
    s16 change; // 0 waits for the value to be 0
    u16 flags;
};
static_assert(sizeof(semaphore_operation) == 6);

struct semaphore_set_status {
    ipc_permission permission;
    s32 operation_time, change_time;
    u32 reserved[4];
    u16 count;
    u16 padding;
};
static_assert(sizeof(semaphore_set_status) == 56);

// For SEM_INFO, `undo_size` and `max_adjustment` are the sets and the semaphores in use.
struct semaphore_limits {
    int map = SEM_MAX_TOTAL;
    int sets = IPC_SLOTS;
    int semaphores = SEM_MAX_TOTAL;
    int undo_records = SEM_MAX_TOTAL;
    int per_set = SEM_MAX_PER_SET;
    int operations = SEM_MAX_OPERATIONS;
    int undo_entries = SEM_MAX_OPERATIONS;
    int undo_size = 20;
    int max_value = SEM_MAX_VALUE;
    int max_adjustment = SEM_MAX_VALUE / 2;
};
static_assert(sizeof(semaphore_limits) == 40);

// Shared memory.

constexpr u32 SHM_RDONLY = 0x1000;
constexpr u32 SHM_RND = 0x2000;   // round the address down
constexpr u32 SHM_REMAP = 0x4000; // replace what is mapped there

constexpr mode_t SHM_DEST = 0x200;   // goes with its last attach
constexpr mode_t SHM_LOCKED = 0x400; // never swapped

constexpr int SHM_LOCK = 11;
constexpr int SHM_UNLOCK = 12;
constexpr int SHM_STAT = 13; // by slot
constexpr int SHM_INFO = 14;

// Attaches agree in the address bits that index the caches.
constexpr address_t SHM_ALIGNMENT = 0x40000;
constexpr unsigned SHM_MAX_TOTAL_PAGES = 0x400000;

struct shared_segment_status {
    ipc_permission permission;
    s32 size;
    s32 attach_time, detach_time, change_time;
    pid_t creator, last_user;
    u16 attaches;
    u16 reserved[5];
};
static_assert(sizeof(shared_segment_status) == 64);

struct shared_memory_limits {
    int max_size;
    int min_size = 1;
    int segments = IPC_SLOTS;
    int per_process = IPC_SLOTS;
    int total_pages = SHM_MAX_TOTAL_PAGES;
};
static_assert(sizeof(shared_memory_limits) == 20);

struct shared_memory_usage {
    int segments;
    u32 pages, resident, swapped;
    u32 swap_attempts, swap_successes;
};
static_assert(sizeof(shared_memory_usage) == 24);
