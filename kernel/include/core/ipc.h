// System V IPC, as start-up, exit and memory management see it.
#pragma once

#include "lib/types.h"

struct page_frame;

// The largest shared-memory segment, in bytes.
extern int shmmax;

void ipc_init();

// Makes the exiting task's semaphore adjustments.
void sem_exit();

// Writes one page that nobody maps to swap, and tells whether that freed it.
bool shm_swap_out(int priority, unsigned mask);

// Gives `page`, which holds the slot's contents, to the segment that names the slot, if any does.
void shm_release_swap_entry(u32 swap_entry, page_frame& page);

long sys_ipc(u32 call, int first, int second, address_t third, address_t pointer, s32 fifth);
