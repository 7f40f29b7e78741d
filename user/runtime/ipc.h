// System V IPC, one function for each call behind the multiplexer. Each gives the kernel's value or
// the negative error number.
#pragma once

#include "abi/ipc.h"
#include "runtime/calls.h"

#include <initializer_list>

namespace sys {

// The multiplexer takes one operation word: the call in the low bits and the version of its
// argument layout from IPC_VERSION_SHIFT up.
constexpr u32 ipc_operation(ipc_call call, unsigned version = 0)
{
    return version << IPC_VERSION_SHIFT | static_cast<u32>(call);
}

inline long msgget(ipc_key key, u32 flags)
{
    return ipc(ipc_operation(ipc_call::msgget), key, flags);
}

// A message is a 32-bit type followed by `size` bytes.
inline long msgsnd(int id, const void* message, size_t size, u32 flags = 0)
{
    return ipc(ipc_operation(ipc_call::msgsnd), id, size, flags, message);
}

inline long msgrcv(int id, void* message, size_t size, s32 type = 0, u32 flags = 0)
{
    // With version 0 the kernel expects the pointer to lead to a pair of buffer and type; version
    // 1 lets both go as arguments of their own.
    constexpr unsigned with_plain_arguments = 1;
    return ipc(ipc_operation(ipc_call::msgrcv, with_plain_arguments), id, size, flags, message,
               type);
}

inline long msgctl(int id, int command, void* buffer = nullptr)
{
    return ipc(ipc_operation(ipc_call::msgctl), id, command, 0, buffer);
}

inline long semget(ipc_key key, unsigned count, u32 flags)
{
    return ipc(ipc_operation(ipc_call::semget), key, count, flags);
}

inline long semop(int id, const semaphore_operation* operations, unsigned count)
{
    return ipc(ipc_operation(ipc_call::semop), id, count, 0, operations);
}

// The list's array lives until the end of the caller's full expression, so it outlasts the call.
inline long semop(int id, std::initializer_list<semaphore_operation> operations)
{
    return semop(id, operations.begin(), operations.size());
}

// The kernel reads the argument through a pointer, so the address of this by-value parameter is
// passed and not the argument itself.
inline long semctl(int id, int number, int command, word argument = 0)
{
    return ipc(ipc_operation(ipc_call::semctl), id, number, command, &argument.value);
}

inline long shmget(ipc_key key, size_t size, u32 flags)
{
    return ipc(ipc_operation(ipc_call::shmget), key, size, flags);
}

// Gives the address of the attach.
inline long shmat(int id, word address = 0, u32 flags = 0)
{
    // The call's own result is only 0 or an error; the kernel stores the address here.
    long attached = 0;
    long error = ipc(ipc_operation(ipc_call::shmat), id, flags, &attached, address);
    return error ? error : attached;
}

// The address goes in the pointer's place, and the zeros fill the arguments this call has no use
// for.
inline long shmdt(word address)
{
    return ipc(ipc_operation(ipc_call::shmdt), 0, 0, 0, address);
}

inline long shmctl(int id, int command, void* buffer = nullptr)
{
    return ipc(ipc_operation(ipc_call::shmctl), id, command, 0, buffer);
}

} // namespace sys
