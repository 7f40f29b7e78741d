// Filling a created module with the image that the loader has linked for it, and starting it.
//
// The image is copied aside and checked there. Only a sound one reaches the live record, in one
// step that cannot sleep, so a refused image leaves the module as it was created.

#include "private.h"

#include "core/printk.h"
#include "cpu_board/cache.h"
#include "cpu_board/traps.h"
#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "memory/vmalloc.h"

namespace {

// Takes a linked module image from user space, checks it, moves it into the record that was
// created for it, and runs its `init`. `install` does all but the last under `module_list_sem`: it
// reads and checks the header, then reads and checks the body, and `commit` writes both to the
// live record. A `module_image` carries the copy between these steps. The checks must keep this
// order, because the body's size and every look into the body rely on what `check_header` has
// established.
constexpr size_t HEADER_SIZE = sizeof(struct module);
constexpr u32 SMALLEST_RECORD_SIZE = offsetof(struct module, persistent_start);
constexpr size_t LATER_HEADER_WORDS = 16; // that the header of a newer loader may have
constexpr u32 LARGEST_RECORD_SIZE = HEADER_SIZE + LATER_HEADER_WORDS * sizeof(u32);

void free_body(u8* body)
{
    vfree(body);
}

struct module_image {
    struct module& record; // where it is to go; the header's pointers are for there
    struct module header = {};
    owned<u8, free_body> body = {}; // what follows the header

    // A pointer below the record wraps to a huge offset, which the upper bound in `holds` then
    // refuses.
    size_t offset_of(const auto* pointer) const
    {
        return address_of(pointer) - address_of(&record);
    }

    template <typename T>
    bool holds(const T* first, size_t count, size_t size_of_each) const
    {
        size_t offset = offset_of(first);
        // The offset is bounded before the subtraction, so that cannot wrap, and dividing avoids
        // an overflow in `count * size_of_each`. With 100 bytes left and elements of 12, up to 8
        // fit.
        return offset >= HEADER_SIZE && offset <= header.size &&
               count <= (header.size - offset) / size_of_each;
    }

    template <typename T>
    bool holds_array(const T* first, size_t count) const
    {
        return count == 0 || holds(first, count, sizeof(T));
    }

    bool holds_routine(auto* routine) const
    {
        // A routine's length is unknown, so only its first four bytes are required to lie in the
        // image. A null routine means that there is none.
        return !routine || holds(pointer_to<u32>(address_of(routine)), 1, sizeof(u32));
    }

    // Where something that the header points at lies in the copy.
    template <typename T>
    const T* in_body(const T* pointer) const
    {
        // Valid only for pointers that passed one of the `holds` checks. The header is not part of
        // `body`, so its size comes off the offset.
        return reinterpret_cast<const T*>(&body[offset_of(pointer) - HEADER_SIZE]);
    }
};

int refuse(const char* reason)
{
    printk("<3>init_module: %s\n", reason);
    return -EINVAL;
}

int read_header(struct module& header, user_ptr<const struct module> source)
{
    // The record's size is read on its own first, so that a header of unknown layout is refused
    // before the rest is fetched.
    if (int error = user_read_value(header.record_size, source.field(&module::record_size)))
        return error;
    if (header.record_size < SMALLEST_RECORD_SIZE || header.record_size > LARGEST_RECORD_SIZE)
        return refuse(
            "Invalid module header size.\n<3>A newer version of the module tools may be needed.");
    if (int error = user_read_value(header, source))
        return error;

    // A shorter header is taken to have no `can_unload`, and the module is then judged by its use
    // count.
    if (header.record_size < HEADER_SIZE)
        header.can_unload = nullptr;
    return 0;
}

bool has_sound_exception_table(const module_image& image)
{
    address_t start = address_of(image.header.ex_table_start);
    address_t end = address_of(image.header.ex_table_end);
    // No table means that both ends are null. Otherwise the order is tested first, so that `end -
    // start` cannot wrap.
    if (!start)
        return !end;
    return end >= start && is_aligned(end - start, sizeof(fixup_entry)) &&
           image.holds(image.header.ex_table_start, end - start + 1, 1);
}

int check_header(const module_image& image)
{
    const struct module& header = image.header;
    if (header.size > image.record.size)
        return refuse("Size of initialized module exceeds size of created module.");
    // The name's terminator need not lie in the image, as `read_body` adds a zero byte. Passing
    // this check also proves that `header.size` is at least HEADER_SIZE.
    if (!image.holds(header.name, strlen(image.record.name), 1))
        return refuse("mod->name out of bounds.");
    if (!image.holds_array(header.syms, header.symbol_count))
        return refuse("mod->syms out of bounds.");
    if (!image.holds_array(header.deps, header.dependency_count))
        return refuse("mod->deps out of bounds.");
    if (!image.holds_routine(header.init))
        return refuse("mod->init out of bounds.");
    if (!image.holds_routine(header.cleanup))
        return refuse("mod->cleanup out of bounds.");
    if (!has_sound_exception_table(image))
        return refuse("mod->ex_table_* invalid.");
    // Only MODULE_AUTOCLEAN may come from the image; the other flags record what the kernel itself
    // has done with the module.
    if (header.flags & ~MODULE_AUTOCLEAN)
        return refuse("mod->flags invalid.");
    if (!image.holds_routine(header.can_unload))
        return refuse("mod->can_unload out of bounds.");
    return 0;
}

// The copy gets one byte more, as the module's memory has, so that every string in it ends.
int read_body(module_image& image, user_ptr<const struct module> source)
{
    // Cannot wrap, since the name check in `check_header` needs an offset between HEADER_SIZE and
    // `header.size`.
    size_t size = image.header.size - HEADER_SIZE;
    image.body = owned<u8, free_body>{static_cast<u8*>(vmalloc(size + 1))};
    if (!image.body)
        return -ENOMEM;
    image.body[size] = '\0';
    return user_copy_in(image.body.get(), source + 1, size) ? -EFAULT : 0;
}

bool is_loaded(const struct module* wanted)
{
    // Compares addresses only, so `wanted` may be any value from the image and is not followed.
    // The kernel's own record is not in this walk and does not count.
    for (const struct module& record : modules()) {
        if (&record == wanted)
            return !(record.flags & MODULE_DELETED);
    }
    return false;
}

int check_body(const module_image& image)
{
    const char* name = image.in_body(image.header.name);
    if (strcmp(name, image.record.name) != 0) {
        printk("<3>init_module: changed module name to `%s' from `%s'\n", name, image.record.name);
        return -EINVAL;
    }

    // `place` is an address in the live record, where the image has not arrived yet, so the entry
    // is read through `in_body`.
    for (const module_dependency& place : dependencies_of(image.header)) {
        const struct module* needed = image.in_body(&place)->needed;
        // Needs its own test, because the record is in the list and `is_loaded` would accept it.
        if (needed == &image.record)
            return refuse("self-referential dependency in mod->deps.");
        if (!is_loaded(needed))
            return refuse("found dependency that is (no longer?) a module.");
    }
    return 0;
}

void commit(module_image& image)
{
    struct module& record = image.record;
    // The list links belong to the kernel; taking them from the live record keeps the list whole
    // when the header is overwritten below.
    image.header.next = record.next;
    image.header.referrers = record.referrers;
    image.header.use_count = 1; // for as long as its `init` runs

    // The extra byte is the terminator from `read_body`. It fits, as `sys_module_create` allocates
    // one byte more than `size`, and `header.size` is no larger than that.
    memcpy(&record + 1, image.body.get(), image.header.size - HEADER_SIZE + 1);
    sort_exception_table({const_cast<fixup_entry*>(image.header.ex_table_start),
                          const_cast<fixup_entry*>(image.header.ex_table_end)});
    record = image.header;
    // The module's code was written as data, so the caches are flushed before any of it runs.
    flush_cache_all();

    for (module_dependency& dependency : dependencies_of(record)) {
        dependency.referrer = &record;
        // Puts the entry at the head of the needed module's `referrers`, which keeps that module
        // busy until `unlink_dependencies` takes it out.
        dependency.next = std::exchange(dependency.needed->referrers, &dependency);
        dependency.needed->flags |= MODULE_USED_ONCE;
    }
}

error_or<struct module*> install(user_ptr<const char> user_name,
                                 user_ptr<const struct module> source)
{
    error_or<name_page> name = get_module_name(user_name);
    if (!name)
        return name.error();

    semaphore_guard locked{module_list_sem};
    struct module* record = module_lookup(name.value().text());
    if (!record)
        return -ENOENT;
    // A use count without MODULE_RUNNING means that another call is still running this module's
    // `init`.
    if ((record->flags & MODULE_RUNNING) || record->use_count)
        return -EBUSY;

    module_image image{*record};
    if (int error = read_header(image.header, source))
        return error;
    if (int error = check_header(image))
        return error;
    // This may sleep, and `module_free` sets MODULE_DELETED without the semaphore, hence the
    // second look at the flag below. The record itself stays allocated, since freeing it needs the
    // semaphore held here.
    if (int error = read_body(image, source))
        return error;

    // Nothing sleeps from here on.
    if (record->flags & MODULE_DELETED)
        return -ENOENT;
    if (int error = check_body(image))
        return error;
    commit(image);
    return record;
}

} // namespace

long sys_init_module(user_ptr<const char> name, user_ptr<const struct module> image)
{
    if (!capable(capability::sys_module))
        return -EPERM;
    error_or<struct module*> record = install(name, image);
    if (!record)
        return record.error();

    // Runs after `install` has released the semaphore. On failure the module goes back to its
    // created state, neither running nor in use, and can be initialised again or deleted.
    if (record->init && record->init() != 0) {
        semaphore_guard locked{module_list_sem};
        unlink_dependencies(*record, 0);
        record->use_count = 0;
        return -EBUSY;
    }

    interrupt_guard masked;
    // Drops only the count that `commit` set, so that references taken during `init` remain.
    // Masked interrupts keep the count and the flag in step.
    --record->use_count;
    record->flags |= MODULE_RUNNING;
    return 0;
}
