// The list of modules: making a place for one, finding it, and removing it again.

#include "private.h"

#include "core/task.h"
#include "cpu_board/traps.h"
#include "lib/compiler.h"
#include "lib/string.h"
#include "memory/vmalloc.h"

#include <new>

// Made from exports.txt when the kernel is built.
extern "C" const module_symbol_entry __exports_start[], __exports_end[];

// Tells a loader that the exported names carry versions.
int Using_Versions = 1;

// Stands last in the list of modules and serves as the end mark for walks that leave the kernel
// out. Its `symbol_count` is zero until `module_symbols_init` has run, so no kernel symbol is
// found before that.
constinit struct module kernel_module_record = {
    .record_size = sizeof(struct module),
    .name = "",
    .use_count = 1,
    .flags = MODULE_RUNNING,
    .syms = __exports_start,
    .ex_table_start = __exception_table_start,
    .ex_table_end = __exception_table_end,
};

constinit struct module* loaded_modules = &kernel_module_record;
constinit counting_sem module_list_sem;

namespace {

bool is_busy(const struct module& record)
{
    // Referrers come first: a module that others need is busy whatever its own count or
    // `can_unload` says.
    if (record.referrers)
        return true;

    // A module that is still initialising cannot be asked.
    if (record.can_unload && (record.flags & MODULE_RUNNING))
        return record.can_unload() != 0;
    return record.use_count != 0;
}

// Returns the module that follows it now, since others may come and go while this sleeps.
struct module* module_free(struct module& record, bool by_autoclean)
{
    // Set before anything can sleep, so that lookups and symbol searches pass over the module
    // while its `cleanup` runs.
    record.flags |= MODULE_DELETED;
    if (record.flags & MODULE_RUNNING) {
        if (record.cleanup)
            record.cleanup();
        record.flags &= ~MODULE_RUNNING;
    }

    // Taken only after `cleanup`, as the semaphore must not be held while a module's code runs.
    semaphore_guard locked{module_list_sem};
    // Must come before `vfree`, because the entries linked into other modules' lists lie in the
    // memory that it releases.
    unlink_dependencies(record, by_autoclean ? MODULE_JUST_FREED : 0);

    struct module** link = &loaded_modules;
    while (*link != &record)
        link = &(*link)->next;
    struct module* following = *link = record.next;
    vfree(&record);
    return following;
}

// Returns whether it freed any.
bool autoclean_pass()
{
    constexpr u32 wanted = MODULE_RUNNING | MODULE_AUTOCLEAN | MODULE_USED_ONCE;
    bool freed = false;
    struct module* record = loaded_modules;
    while (record != &kernel_module_record) {
        if ((record->flags & (wanted | MODULE_DELETED)) == wanted && !is_busy(*record)) {
            // Spares a module once if it is marked MODULE_VISITED, clearing the mark so that a
            // later pass can take it. MODULE_JUST_FREED cancels this: a module whose last referrer
            // was just autocleaned goes at once.
            if ((record->flags & (MODULE_VISITED | MODULE_JUST_FREED)) != MODULE_VISITED) {
                record = module_free(*record, true);
                freed = true;
                continue;
            }
            record->flags &= ~MODULE_VISITED;
        }
        record = record->next;
    }
    return freed;
}

void autoclean()
{
    // Freeing a module can release those that it needs. If A needs B and B stands earlier in the
    // list, the first pass skips B as busy and frees A, and the second frees B.
    while (autoclean_pass()) {
    }
    // The mark holds for one call only; left set, it would cancel the grace for visited modules
    // next time.
    for (struct module& record : modules())
        record.flags &= ~MODULE_JUST_FREED;
}

} // namespace

BOOT_CODE void module_symbols_init()
{
    kernel_module_record.symbol_count =
        (address_of(__exports_end) - address_of(__exports_start)) / sizeof(module_symbol_entry);
}

error_or<name_page> get_module_name(user_ptr<const char> name)
{
    error_or<name_page> copy = getname(name);
    if (copy.error() == -ENOENT)
        return -EINVAL;
    return copy;
}

struct module* module_lookup(const char* name)
{
    // Finds created modules that are not yet running, but not those being deleted, so a name can
    // be reused while its old owner is still cleaning up.
    for (struct module& record : modules()) {
        if (!(record.flags & MODULE_DELETED) && strcmp(record.name, name) == 0)
            return &record;
    }
    return nullptr;
}

address_t get_module_symbol(const char* module_name, const char* symbol_name)
{
    // A null module name searches everything, newest module first and the kernel last, so a
    // module's symbol hides a kernel symbol of the same name. An empty name matches the kernel
    // alone, and 0 means not found.
    for (const struct module& record : modules_and_kernel()) {
        if (!is_usable(record) || (module_name && strcmp(record.name, module_name) != 0))
            continue;
        for (const module_symbol_entry& symbol : symbols_of(record)) {
            if (strcmp(symbol.name, symbol_name) == 0)
                return symbol.value;
        }
    }
    return 0;
}

void unlink_dependencies(struct module& record, u32 orphan_flags)
{
    for (module_dependency& dependency : dependencies_of(record)) {
        module_dependency** link = &dependency.needed->referrers;
        // Has no test for the end of the list: every entry counted in `dependency_count` must have
        // been linked by `commit`.
        while (*link != &dependency)
            link = &(*link)->next;
        *link = dependency.next;
        if (!dependency.needed->referrers)
            dependency.needed->flags |= orphan_flags;
    }
    // Makes a second call harmless, as when a module whose `init` failed is deleted later.
    record.dependency_count = 0;
}

long sys_module_create(user_ptr<const char> user_name, size_t size)
{
    if (!capable(capability::sys_module))
        return -EPERM;
    error_or<name_page> name = get_module_name(user_name);
    if (!name)
        return name.error();
    if (size < sizeof(struct module) + strlen(name.value().text()))
        return -EINVAL;

    // Held from the lookup to the insertion, since `vmalloc` may sleep and a second caller could
    // otherwise create the same name meanwhile.
    semaphore_guard locked{module_list_sem};
    if (module_lookup(name.value().text()))
        return -EEXIST;

    // The smallest size that is allowed leaves no room for the name's terminator.
    auto* record = static_cast<struct module*>(size < SIZE_MAX ? vmalloc(size + 1) : nullptr);
    if (!record)
        return -ENOMEM;

    // New records go to the front, which keeps the kernel's record last. The name is stored right
    // behind the header, and with no flags set the module counts as uninitialised.
    loaded_modules = new (record) module{
        .record_size = sizeof(struct module),
        .next = loaded_modules,
        .name = strcpy(reinterpret_cast<char*>(record + 1), name.value().text()),
        .size = size,
    };
    // The loader needs this address, as the pointers in the image must be made for it.
    return static_cast<long>(address_of(record));
}

long sys_module_delete(user_ptr<const char> user_name)
{
    if (!capable(capability::sys_module))
        return -EPERM;
    if (!user_name) {
        autoclean();
        return 0;
    }

    error_or<name_page> name = get_module_name(user_name);
    if (!name)
        return name.error();
    struct module* record = module_lookup(name.value().text());
    if (!record)
        return -ENOENT;
    if (is_busy(*record))
        return -EBUSY;

    // Takes `module_list_sem` itself, so it must not be held here.
    module_free(*record, false);
    return 0;
}
