// The tree of tunable variables, reached by number through a system call and as text in /proc/sys.
#pragma once

#include "abi/sysctl.h"
#include "abi/types.h"
#include "lib/user_ptr.h"

struct open_file;
struct proc_node;
struct sysctl_entry;
struct sysctl_table_header;

// What is left of a call at one row.
struct sysctl_request {
    user_ptr<const int> name; // from this row's own number on
    unsigned name_length;
    user_ptr<void> old_value;
    user_ptr<size_t> old_length;
    user_ptr<const void> new_value;
    size_t new_length;
    void* context = nullptr; // a handler may leave `kmalloc` memory here, for the walk to free

    bool writes() const { return new_value && new_length; }
};

// `length` is the size of the buffer, and afterwards the bytes made or consumed, by which the
// handler has moved the file's position. Returns 0 or an error.
using sysctl_text_handler = int(sysctl_entry& row, bool write, open_file& file,
                                user_ptr<char> buffer, size_t& length);

// 0 lets the walk or the plain copy go on. Anything else ends the call; for a variable, a positive
// result means success.
using sysctl_binary_handler = int(sysctl_entry& row, sysctl_request& request);

// A table is an array of rows that ends with number 0.
struct sysctl_entry {
    static constexpr int any_number = -1;

    int number;
    const char* name; // without one, the row is not in /proc/sys
    void* data;
    size_t max_length;
    mode_t mode;
    sysctl_entry* child; // of a directory
    sysctl_text_handler* text_handler;
    sysctl_binary_handler* binary_handler;
    proc_node* proc_entry;
    const void* limit_min; // the handlers' own; for those with limits, an integer for each element
    const void* limit_max;
};

sysctl_text_handler proc_dostring;
sysctl_text_handler proc_dointvec;
sysctl_text_handler proc_dointvec_minmax;
sysctl_text_handler proc_dointvec_jiffies; // ticks, shown as seconds
sysctl_binary_handler sysctl_string;
sysctl_binary_handler sysctl_intvec;

// What the call does at a row without a binary handler: gives the old value, stores the new one.
// For a handler that must act on what was stored.
int sysctl_copy_plainly(sysctl_entry& row, const sysctl_request& request);

constexpr sysctl_entry sysctl_directory(int number, const char* name, sysctl_entry* child)
{
    return {.number = number, .name = name, .mode = 0555, .child = child};
}

// For an integer, or a record or an array of nothing but integers.
template <typename Integers>
constexpr sysctl_entry sysctl_integers(int number, const char* name, mode_t mode,
                                       Integers& variable, size_t size = sizeof(Integers))
{
    static_assert(sizeof(Integers) % sizeof(int) == 0);
    return {.number = number,
            .name = name,
            .data = &variable,
            .max_length = size,
            .mode = mode,
            .text_handler = proc_dointvec};
}

// For an integer in ticks, shown and set as seconds.
constexpr sysctl_entry sysctl_ticks(int number, const char* name, mode_t mode, int& variable)
{
    sysctl_entry row = sysctl_integers(number, name, mode, variable);
    row.text_handler = proc_dointvec_jiffies;
    return row;
}

// Directories of the same name merge. Null without memory.
sysctl_table_header* register_sysctl_table(sysctl_entry* table, bool insert_first);

// Waits until no handler runs, and so must not be called by one.
void unregister_sysctl_table(sysctl_table_header* header);

void sysctl_proc_init();
long sys_sysctl(user_ptr<const sysctl_arguments> arguments);
