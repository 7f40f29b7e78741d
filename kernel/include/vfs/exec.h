// Running programs: the executable formats and what their loaders are given to work with.
#pragma once

#include "abi/capability.h"
#include "abi/types.h"
#include "lib/list.h"
#include "lib/ref.h"
#include "lib/user_ptr.h"

#include <span>

struct binprm;
struct dentry;
struct entry_frame;

// A loader returns -ENOEXEC for a file that is not of its format.
struct binfmt {
    chain_link link = {};
    struct module* module = nullptr;
    int (*load_program)(binprm& program, entry_frame& frame) = nullptr;
    int (*load_library)(unsigned descriptor) = nullptr;
    bool (*dump_core)(int signal, entry_frame& frame) = nullptr; // whether a file was written
};

int register_binfmt(binfmt* format);
int unregister_binfmt(binfmt* format);
void register_builtin_binfmts();

// A null-terminated array of strings in user memory.
using user_string_array = user_ptr<const user_ptr<const char>>;

// One exec in progress. It owns the file and the pages of the new program's strings.
struct binprm : pinned {
    static constexpr size_t header_size = 128;
    static constexpr size_t page_count = 32;

    binprm(const char* path, ref<struct dentry> file);
    ~binprm();

    alignas(u32) char header[header_size] = {}; // the start of the file
    address_t pages[page_count] = {};

    // The strings lie from `p` up: arguments, environment, and the file name at `exec`. All three
    // are offsets into the pages until `setup_arg_pages` makes them user addresses.
    address_t p;
    address_t exec = 0;
    address_t loader = 0;
    int argc = 0;
    int envc = 0;

    bool script_applied = false;
    ref<struct dentry> dentry;
    const char* filename;

    // What the program will run with.
    uid_t new_uid = 0;
    gid_t new_gid = 0;
    capability_set cap_inheritable = 0;
    capability_set cap_permitted = 0;
    capability_set cap_effective = 0;
};

// On success the return to user mode through `frame` starts the new program.
int do_execve(const char* path, user_string_array arguments, user_string_array environment,
              entry_frame& frame);

// Checks that `program.dentry` may be run, works out its credentials and reads its header.
int prepare_binprm(binprm& program);
int search_binary_handler(binprm& program, entry_frame& frame);

// Puts strings in front of those that are there. The caller counts them.
int copy_strings_kernel(std::span<const char* const> strings, binprm& program);
void remove_arg_zero(binprm& program);

// The point of no return: after success the caller's old program is gone.
int flush_old_exec(binprm& program);
int setup_arg_pages(binprm& program);
void compute_creds(binprm& program);

// Each returns the number of bytes read.
long read_exec(dentry& file, u32 offset, user_ptr<char> buffer, size_t count);
long read_exec_to_kernel(dentry& file, u32 offset, void* buffer, size_t count);

// Returns a new descriptor for the file.
int open_dentry(dentry& file, int flags);

long sys_use_library(user_ptr<const char> path);
