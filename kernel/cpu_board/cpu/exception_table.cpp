// Finding where an instruction that was expected to fault wants to go on.

#include "core/module.h"
#include "cpu_board/traps.h"

#include <algorithm>

void sort_exception_table(std::span<fixup_entry> table)
{
    // A table is nearly in order already, and this takes no stack.
    for (size_t sorted = 1; sorted < table.size(); ++sorted)
        for (size_t i = sorted; i > 0 && table[i].instruction < table[i - 1].instruction; --i)
            std::swap(table[i], table[i - 1]);
}

address_t search_exception_table(address_t instruction)
{
    for (const struct module* owner = loaded_modules; owner; owner = owner->next) {
        std::span table{owner->ex_table_start, owner->ex_table_end};
        auto found = std::ranges::lower_bound(table, instruction, {}, &fixup_entry::instruction);
        if (found != table.end() && found->instruction == instruction && found->fixup)
            return found->fixup;
    }
    return 0;
}
