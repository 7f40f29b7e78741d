// The system calls of memory management.
#pragma once

#include "lib/user_ptr.h"

// By the Linux convention, a refused request returns the unchanged break instead of a negative
// error.
long sys_brk(address_t new_break);
long sys_munmap(address_t address, size_t length);
long sys_mremap(address_t address, size_t old_length, size_t new_length, unsigned flags);
long sys_mprotect(address_t start, size_t length, unsigned protection);
long sys_msync(address_t start, size_t length, unsigned flags);
long sys_mlock(address_t start, size_t length);
long sys_munlock(address_t start, size_t length);
long sys_mlockall(unsigned flags);
long sys_munlockall();
// `offset` points to a signed 32-bit value in user memory, so the largest position it can carry is
// 2^31 - 1.
long sys_sendfile(unsigned output, unsigned input, user_ptr<s32> offset, size_t count);
long sys_swapon(user_ptr<const char> path, unsigned flags);
long sys_swapoff(user_ptr<const char> path);
