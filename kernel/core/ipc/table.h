// What the three kinds of IPC object have in common: slots, identifiers, keys and permissions.
//
// Only tasks come here. A call holds a `ref` to its object, which keeps the record across a sleep
// but not its place in the table: after sleeping, test `removed`.
#pragma once

#include "abi/ipc.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "cpu_board/user_access.h"
#include "filesystems/procfs.h"
#include "lib/error_or.h"
#include "memory/slab.h"

#include <concepts>

constexpr u32 IPC_READ = 0444;
constexpr u32 IPC_WRITE = 0222;

// Returns 0 or -EACCES.
int ipc_check_permission(const ipc_permission& permission, u32 wanted);

// Whether the caller may change or remove the object.
bool may_administer(const ipc_permission& permission);

// For IPC_SET: takes over the owner and the permission bits.
void change_ownership(ipc_permission& permission, const ipc_permission& wanted);

void add_ipc_listing(const char* path, int (*reader)(proc_read&));

struct ipc_object : pinned {
    int users = 1; // the table is one
    unsigned slot = 0;
    bool removed = false;
};

inline void take_reference(ipc_object& object)
{
    ++object.users;
}

template <std::derived_from<ipc_object> Object>
void drop_reference(Object& object)
{
    if (--object.users == 0)
        kmalloc_delete(&object);
}

// An `Object` has a `status`, which is the record that users see.
template <typename Object>
class ipc_table {
public:
    using status_record = decltype(Object::status);

    static int id_of(const Object& object)
    {
        return static_cast<int>(object.status.permission.sequence * IPC_SLOTS + object.slot);
    }

    int max_id() const { return static_cast<int>(max_id_); }
    int count() const { return count_; }
    Object* at(unsigned slot) const { return slot < IPC_SLOTS ? slots_[slot] : nullptr; }

    error_or<ref<Object>> find(int id) const
    {
        Object* object = id < 0 ? nullptr : slots_[id % IPC_SLOTS];
        if (!object)
            return -EINVAL;
        if (id_of(*object) != id)
            return -EIDRM;
        return ref{object};
    }

    // The body of the get calls. `create()` is for a key that no object has, and `suits(object)`
    // gives 0 or the error for one that exists.
    template <typename Create, typename Suits>
    int get(ipc_key key, u32 flags, Create create, Suits suits)
    {
        Object* object = key == IPC_PRIVATE ? nullptr : find_key(key);
        if (!object)
            return key == IPC_PRIVATE || (flags & IPC_CREAT) ? create() : -ENOENT;

        if ((flags & IPC_CREAT) && (flags & IPC_EXCL))
            return -EEXIST;
        if (int error = suits(*object))
            return error;
        if (int error = ipc_check_permission(object->status.permission, flags))
            return error;
        return id_of(*object);
    }

    // Returns the identifier of a new object, which `prepare(object)` completes. That may sleep,
    // and gives false when it finds no memory.
    template <typename Prepare>
    int add(ipc_key key, u32 flags, Prepare prepare)
    {
        unsigned slot = 0;
        while (slot < IPC_SLOTS && is_taken(slot))
            ++slot;
        if (slot == IPC_SLOTS)
            return -ENOSPC;

        // Searches for a key wait at this slot, so that nobody makes the same key meanwhile.
        being_created_[slot] = true;
        max_id_ = std::max(max_id_, slot);
        owned<Object> object = make_owned<Object>(ALLOC_KERNEL);
        bool made = object && prepare(*object);
        being_created_[slot] = false;
        wake_sleepers(creation_);
        if (!made) {
            lower_max_id();
            return -ENOMEM;
        }

        object->slot = slot;
        object->status.change_time = current_second();
        object->status.permission = {key,           current->euid, current->egid,
                                     current->euid, current->egid, flags & IPC_MODE_BITS,
                                     sequence_};
        ++count_;
        slots_[slot] = object.release();
        return id_of(*slots_[slot]);
    }

    // The record goes with the last reference.
    void remove(Object& object)
    {
        object.removed = true;
        slots_[object.slot] = nullptr;
        ++sequence_;
        --count_;
        lower_max_id();
        drop_reference(object);
    }

    static int copy_status(const Object& object, user_ptr<void> buffer)
    {
        if (int error = ipc_check_permission(object.status.permission, IPC_READ))
            return error;
        return user_write_value(status_record{object.status}, buffer.as<status_record>());
    }

    // Returns the identifier of the object in the slot.
    int copy_status_of_slot(unsigned slot, user_ptr<void> buffer) const
    {
        ref<Object> object{at(slot)};
        if (!object)
            return -EINVAL;
        int error = copy_status(*object, buffer);
        return error ? error : id_of(*object);
    }

    // For the limits and usage commands, whose result is the highest slot in use.
    template <typename Record>
    int copy_summary(const Record& record, user_ptr<void> buffer) const
    {
        int error = buffer ? user_write_value(record, buffer.as<Record>()) : -EFAULT;
        return error ? error : max_id();
    }

    // `describe(page, status)` prints what follows the key, the identifier and the mode.
    template <typename Describe>
    int list(proc_read& read, const char* heading, Describe describe) const
    {
        read.page.append(heading);
        for (const Object* object : slots_) {
            if (read.satisfied())
                break;
            if (!object)
                continue;
            const ipc_permission& permission = object->status.permission;
            read.page.print("%10d %10d  %4o ", permission.key, id_of(*object), permission.mode);
            describe(read.page, object->status);
        }
        return read.window();
    }

private:
    bool is_taken(unsigned slot) const { return slots_[slot] || being_created_[slot]; }

    void lower_max_id()
    {
        while (max_id_ > 0 && !is_taken(max_id_))
            --max_id_;
    }

    // Starts over after a sleep, since the key may have appeared in a slot that it has passed.
    Object* find_key(ipc_key key)
    {
        for (unsigned slot = 0; slot <= max_id_;) {
            if (being_created_[slot]) {
                sleep_on(creation_);
                slot = 0;
            } else if (slots_[slot] && slots_[slot]->status.permission.key == key) {
                return slots_[slot];
            } else {
                ++slot;
            }
        }
        return nullptr;
    }

    Object* slots_[IPC_SLOTS] = {};
    bool being_created_[IPC_SLOTS] = {};
    wait_head creation_;
    unsigned max_id_ = 0;
    int count_ = 0;
    u16 sequence_ = 0;
};

// Prints the four columns that every listing has.
void print_owners(bounded_writer& out, const ipc_permission& permission);
