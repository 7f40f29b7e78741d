// What the module calls share.
#pragma once

#include "core/module.h"
#include "core/semaphore.h"
#include "vfs/path.h"

#include <span>

// Keeps every record in the list, and its links, in place for those who sleep while they look.
// Never held while a module's own code runs.
extern counting_sem module_list_sem;

// A walk along the records from `first`, up to but without `last`.
template <typename Record>
class record_walk {
public:
    explicit record_walk(Record* first, const Record* last = nullptr) : at_(first), last_(last) {}

    record_walk begin() const { return *this; }
    const Record* end() const { return last_; }
    bool operator==(const Record* last) const { return at_ == last; }
    Record& operator*() const { return *at_; }
    void operator++() { at_ = at_->next; }

private:
    Record* at_;
    const Record* last_;
};

inline record_walk<struct module> modules_and_kernel()
{
    return record_walk{loaded_modules};
}

inline record_walk<struct module> modules()
{
    return record_walk{loaded_modules, &kernel_module_record};
}

inline bool is_usable(const struct module& record)
{
    return (record.flags & (MODULE_RUNNING | MODULE_DELETED)) == MODULE_RUNNING;
}

inline std::span<const module_symbol_entry> symbols_of(const struct module& record)
{
    return {record.syms, record.symbol_count};
}

inline std::span<module_dependency> dependencies_of(const struct module& record)
{
    return {record.deps, record.dependency_count};
}

// As `getname`, but an empty name is -EINVAL.
error_or<name_page> get_module_name(user_ptr<const char> name);

struct module* module_lookup(const char* name);

// Takes the module's records out of the `referrers` of the modules that it needs. Those that are
// left without any get `orphan_flags`.
void unlink_dependencies(struct module& record, u32 orphan_flags);
