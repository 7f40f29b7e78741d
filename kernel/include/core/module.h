// Loadable modules.
#pragma once

#include "abi/module.h"
#include "cpu_board/interrupts.h"
#include "lib/user_ptr.h"

class bounded_writer;
class proc_read;

// The newest first, linked by `next`. The last record is the kernel's own.
extern struct module* loaded_modules;
extern struct module kernel_module_record;

// A module with uses cannot be removed. `owner` is null for code that is built in.
inline void module_use_get(struct module* owner)
{
    if (!owner)
        return;
    interrupt_guard masked;
    ++owner->use_count;
    owner->flags |= MODULE_VISITED | MODULE_USED_ONCE;
}

inline void module_use_put(struct module* owner)
{
    if (!owner)
        return;
    interrupt_guard masked;
    --owner->use_count;
    owner->flags |= MODULE_VISITED;
}

// The value of a symbol of a running module (any, when `module_name` is null), or 0.
address_t get_module_symbol(const char* module_name, const char* symbol_name);

// Runs the module loader and waits for it. 0 only says that it ran: look again for what was
// missing.
int request_module(const char* name);

constexpr size_t LONGEST_MODPROBE_PATH = 255;
extern char modprobe_path[LONGEST_MODPROBE_PATH + 1];

void module_symbols_init();
void list_modules(bounded_writer& out);
int list_kernel_symbols(proc_read& read);

long sys_module_create(user_ptr<const char> name, size_t size);
long sys_init_module(user_ptr<const char> name, user_ptr<const struct module> image);
long sys_module_delete(user_ptr<const char> name);
long sys_copy_kernel_symbols(user_ptr<kernel_symbol> table);
long sys_module_query(user_ptr<const char> name, module_query kind, user_ptr<char> buffer,
                      size_t size, user_ptr<u32> result);

// What a module defines for its loader to find (only the first is required), and its own record.
extern "C" {
int init_module();
void cleanup_module();
int module_can_unload();
extern struct module this_module;
}
