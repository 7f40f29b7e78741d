// The base of a record whose field `operations` points to a table of functions, or is null.
#pragma once

struct with_operations {
    // One slot of the table; null also when there is no table.
    template <typename Table, typename Slot>
    Slot operation(this const auto& record, Slot Table::* slot)
    {
        return record.operations ? record.operations->*slot : nullptr;
    }
};
