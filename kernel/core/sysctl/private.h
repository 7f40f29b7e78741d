// What the files of sysctl share.
#pragma once

#include "core/sysctl.h"

#include <span>

extern sysctl_entry sysctl_root_table[];

inline std::span<sysctl_entry> rows_of(sysctl_entry* table)
{
    size_t count = 0;
    while (table[count].number)
        ++count;
    return {table, count};
}

// Handlers sleep, on user memory for one. No table is taken away while one of these lives.
struct [[nodiscard]] tables_in_use : pinned {
    tables_in_use();
    ~tables_in_use();
};

// Whether the caller has the `MAY_` rights to a row of this mode. Root is bound by it too.
bool sysctl_permits(mode_t mode, unsigned wanted);

void sysctl_proc_register(sysctl_entry* table, proc_node& directory);
void sysctl_proc_unregister(sysctl_entry* table);

// Copies into a variable, which a fault leaves as it was.
int store_from_user(void* variable, user_ptr<const void> source, size_t size);

sysctl_text_handler uts_string_handler;
