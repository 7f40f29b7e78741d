// What anyone may ask about modules and symbols: two system calls and two texts of /proc.

#include "private.h"

#include "cpu_board/user_access.h"
#include "filesystems/procfs.h"
#include "lib/string.h"

namespace {

// Packs an answer into the user's buffer, and goes on measuring when the buffer is full.
class answer {
public:
    answer(user_ptr<char> buffer, size_t size) : buffer_(buffer), size_(size) {}

    void add(const void* bytes, size_t count)
    {
        // Once an item does not fit, `needed_` is past `size_` and stays there, so no later,
        // shorter item is written after a gap. After a fault only the measuring goes on.
        if (needed_ + count <= size_ && !faulted_)
            faulted_ = user_copy_out(buffer_ + needed_, bytes, count) != 0;
        needed_ += count;
    }

    void add_name(const char* name)
    {
        // The terminator is copied too, as it is what separates the packed names.
        add(name, strlen(name) + 1);
        ++names_;
    }

    // The result word gets `value`, or the size that the buffer should have had.
    int finish(user_ptr<u32> result, u32 value) const
    {
        // The result word is written in both cases, so a caller that gets -ENOSPC can retry with a
        // buffer of that size. A fault while packing takes precedence and leaves the word
        // untouched.
        bool fits = needed_ <= size_;
        if (faulted_ || user_write_value(fits ? value : needed_, result))
            return -EFAULT;
        return fits ? 0 : -ENOSPC;
    }

    u32 names() const { return names_; }

private:
    user_ptr<char> buffer_;
    size_t size_;
    size_t needed_ = 0;
    u32 names_ = 0;
    bool faulted_ = false;
};

int shown_use_count(const struct module& record)
{
    // A module with `can_unload` decides for itself whether it is busy, so its `use_count` says
    // nothing and -1 is shown.
    return record.can_unload ? -1 : record.use_count;
}

void add_symbols(answer& out, const struct module& record)
{
    // The answer is a table of entries followed by all the names, and each entry holds its name's
    // offset from the start of the buffer. If an entry takes 8 bytes, the names `ab` and `cde` get
    // offsets 16 and 19. Both loops must run in the same order for the offsets to hold.
    size_t name_offset = record.symbol_count * sizeof(queried_symbol);
    for (const module_symbol_entry& symbol : symbols_of(record)) {
        queried_symbol entry{symbol.value, name_offset};
        out.add(&entry, sizeof entry);
        name_offset += strlen(symbol.name) + 1;
    }
    for (const module_symbol_entry& symbol : symbols_of(record))
        out.add_name(symbol.name);
}

void add_related(answer& out, const struct module& record, module_query kind)
{
    if (kind == module_query::dependencies) {
        for (const module_dependency& dependency : dependencies_of(record))
            out.add_name(dependency.needed->name);
    } else {
        // The `referrers` list links entries that lie in the other modules' own `deps` arrays, so
        // the name comes from each entry's `referrer`.
        for (const module_dependency& dependency : record_walk{record.referrers})
            out.add_name(dependency.referrer->name);
    }
}

int query(const struct module& record, module_query kind, answer out, user_ptr<u32> result)
{
    bool is_kernel = &record == &kernel_module_record;
    switch (kind) {
    // Succeeds without touching the buffer or the result word.
    case module_query::nothing:
        return 0;
    case module_query::modules:
        // Lists every module whatever its state, and regardless of which record was named.
        for (const struct module& each : modules())
            out.add_name(each.name);
        return out.finish(result, out.names());
    case module_query::dependencies:
    case module_query::referrers:
        if (is_kernel)
            return -EINVAL;
        // For a module that is not running or is being deleted the answer is empty, with a count
        // of 0, and not an error.
        if (is_usable(record))
            add_related(out, record, kind);
        return out.finish(result, out.names());
    case module_query::symbols:
        if (is_usable(record))
            add_symbols(out, record);
        return out.finish(result, out.names());
    case module_query::information: {
        if (is_kernel)
            return -EINVAL;
        module_information info{address_of(&record), record.size, record.flags,
                                shown_use_count(record)};
        out.add(&info, sizeof info);
        return out.finish(result, sizeof info);
    }
    }
    return -EINVAL;
}

bool put_symbol(user_ptr<kernel_symbol> place, address_t value, const char* prefix,
                const char* name)
{
    // The initialiser zeroes the rest of the name, so no leftover stack contents are copied to the
    // user with it.
    kernel_symbol symbol{.value = value};
    bounded_writer{symbol.name}.print("%s%s", prefix, name);
    return user_write_value(symbol, place) == 0;
}

void describe_module(bounded_writer& out, const struct module& record)
{
    out.print("%-20s%8u", record.name, record.size);
    if (record.flags & MODULE_RUNNING)
        out.print("%4d", shown_use_count(record));

    // Tested before MODULE_RUNNING, because a module keeps that flag while its `cleanup` runs and
    // would otherwise look alive.
    if (record.flags & MODULE_DELETED) {
        out.append(" (deleted)");
    } else if (record.flags & MODULE_RUNNING) {
        out.append(record.flags & MODULE_AUTOCLEAN ? " (autoclean)" : "");
        out.append(record.flags & MODULE_USED_ONCE ? "" : " (unused)");
    } else {
        out.append(" (uninitialized)");
    }

    for (const module_dependency& dependency : record_walk{record.referrers}) {
        // Two referrers `a` and `b` come out as ` [a b]`: the first entry opens the bracket, and
        // the one without a `next` closes it.
        out.print("%s%s%s", &dependency == record.referrers ? " [" : " ", dependency.referrer->name,
                  dependency.next ? "" : "]");
    }
    out.put('\n');
}

} // namespace

long sys_module_query(user_ptr<const char> user_name, module_query kind, user_ptr<char> buffer,
                      size_t size, user_ptr<u32> result)
{
    // No name and an empty one both mean the kernel.
    error_or<name_page> name = user_name ? getname(user_name) : -ENOENT;
    // -ENOENT stands for the kernel here and is let through; other failures to fetch the name go
    // back to the caller. The name is copied before the semaphore is taken.
    if (!name && name.error() != -ENOENT)
        return name.error();

    semaphore_guard locked{module_list_sem};
    const struct module* record = name ? module_lookup(name.value().text()) : &kernel_module_record;
    return record ? query(*record, kind, {buffer, size}, result) : -ENOENT;
}

long sys_copy_kernel_symbols(user_ptr<kernel_symbol> table)
{
    semaphore_guard locked{module_list_sem};
    long count = 0;
    for (const struct module& record : modules_and_kernel()) {
        // Without a table the call only counts. Modules that are not usable are counted here but
        // skipped when filling, so at that moment the figure is large enough.
        if (!table) {
            count += static_cast<long>(record.symbol_count) + 1;
            continue;
        }
        if (!is_usable(record))
            continue;

        // Each record opens with an entry of `#` and its name, holding the record's address; the
        // symbols up to the next such entry are its own. The kernel's has the bare `#`, as its
        // name is empty.
        if (!put_symbol(table + count, address_of(&record), "#", record.name))
            return count;
        ++count;
        for (const module_symbol_entry& symbol : symbols_of(record)) {
            // A failed write ends the call with the number of entries already stored, not with an
            // error.
            if (!put_symbol(table + count, symbol.value, "", symbol.name))
                return count;
            ++count;
        }
    }
    return count;
}

void list_modules(bounded_writer& out)
{
    // Walks without `module_list_sem`, so nothing in this loop may sleep.
    for (const struct module& record : modules())
        describe_module(out, record);
}

int list_kernel_symbols(proc_read& read)
{
    for (const struct module& record : modules_and_kernel()) {
        if (!is_usable(record))
            continue;
        for (const module_symbol_entry& symbol : symbols_of(record)) {
            read.page.print("%08lx %s", symbol.value, symbol.name);
            // The kernel's name is empty, so its symbols carry no module name.
            if (*record.name)
                read.page.print("\t[%s]", record.name);
            read.page.put('\n');
            // Stops as soon as the reader's part of the text is there, sparing the formatting of
            // the remaining symbols.
            if (read.satisfied())
                return read.window();
        }
    }
    return read.window();
}
