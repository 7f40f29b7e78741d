// What the module loader and the kernel exchange.
#pragma once

#include "lib/types.h"

// Bits of `module::flags`. A loader may only set MODULE_AUTOCLEAN.
constexpr u32 MODULE_RUNNING = 0x01;
constexpr u32 MODULE_DELETED = 0x02;
constexpr u32 MODULE_AUTOCLEAN = 0x04;
constexpr u32 MODULE_VISITED = 0x08; // used since the last autoclean pass
constexpr u32 MODULE_USED_ONCE = 0x10;
constexpr u32 MODULE_JUST_FREED = 0x20; // lost its last referrer in this autoclean pass

struct module;

struct module_symbol_entry {
    address_t value;
    const char* name;
};
static_assert(sizeof(module_symbol_entry) == 8);

// The loader fills in `needed`; the kernel links the record into that module's `referrers`.
struct module_dependency {
    struct module* needed;
    struct module* referrer;
    module_dependency* next;
};
static_assert(sizeof(module_dependency) == 12);

// The start of a module's memory. All pointers are kernel addresses.
struct module {
    u32 record_size; // of this header, as the loader knows it
    struct module* next;
    const char* name;
    u32 size; // with the header
    int use_count;
    u32 flags;
    u32 symbol_count;
    u32 dependency_count;
    const module_symbol_entry* syms;
    module_dependency* deps;
    module_dependency* referrers;
    int (*init)();
    void (*cleanup)();
    const struct fixup_entry* ex_table_start;
    const struct fixup_entry* ex_table_end;
    address_t persistent_start;
    address_t persistent_end;
    int (*can_unload)(); // nonzero while the module has to stay
};
static_assert(sizeof(module) == 72);

enum class module_query : u32 {
    nothing = 0,
    modules = 1,
    dependencies = 2,
    referrers = 3,
    symbols = 4,
    information = 5,
};

// `module_query::symbols` gives an array of these, followed by the names.
struct queried_symbol {
    address_t value;
    u32 name_offset; // from the start of the buffer
};
static_assert(sizeof(queried_symbol) == 8);

struct module_information {
    address_t address;
    u32 size;
    u32 flags;
    int use_count; // -1 when the module has a `can_unload`
};
static_assert(sizeof(module_information) == 16);

// A name that starts with "#" is a module's; its symbols follow it.
struct kernel_symbol {
    address_t value;
    char name[60];
};
static_assert(sizeof(kernel_symbol) == 64);
