// The calls behind the IPC multiplexer.
#pragma once

#include "abi/ipc.h"
#include "lib/user_ptr.h"

// Declares the handlers that `sys_ipc` dispatches to and the three set-up routines that `ipc_init`
// runs. Failures come back as negative error numbers; `sys_shmat` returns its address through a
// reference, which leaves its return value for the status.
void msg_queue_init();
long sys_msgget(ipc_key key, u32 flags);
long sys_msgsnd(int id, user_ptr<const s32> buffer, size_t size, u32 flags);
long sys_msgrcv(int id, user_ptr<s32> buffer, int size, s32 wanted, u32 flags);
long sys_msgctl(int id, int command, user_ptr<void> buffer);

void sem_set_init();
long sys_semget(ipc_key key, unsigned count, u32 flags);
long sys_semop(int id, user_ptr<const semaphore_operation> operations, unsigned count);
long sys_semctl(int id, int number, int command, address_t argument);

void shm_segment_init();
long sys_shmget(ipc_key key, int size, u32 flags);
long sys_shmat(int id, address_t address, u32 flags, address_t& result);
long sys_shmdt(address_t address);
long sys_shmctl(int id, int command, user_ptr<void> buffer);
