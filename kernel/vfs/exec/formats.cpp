// The registry of executable formats, and the search for the one that takes a file.

#include "private.h"

#include "core/module.h"
#include "lib/compiler.h"
#include "lib/format.h"
#include "lib/scope_exit.h"
#include "vfs/descriptors.h"
#include "vfs/syscalls.h"

#include <algorithm>

namespace {

// Holds the known formats and offers a program or a library to them in turn. A loader answers
// -ENOEXEC for a file that is not its own, and any other result, good or bad, ends the search. If
// no format takes a program, a module named after two of its header bytes is requested and the
// list is tried once more. The search can nest, because the script loader calls
// search_binary_handler again for its interpreter.
constinit chain<binfmt, &binfmt::link> binfmt_list; // the newest first

// Loaders sleep, and their module must not go meanwhile. Being tried does not count as being used,
// or no format would ever be cleaned away.
template <typename Attempt>
int try_format(const binfmt& format, Attempt attempt)
{
    struct module& owner = format.module ? *format.module : kernel_module_record;
    ++owner.use_count;
    int result = attempt();
    --owner.use_count;
    return result;
}

int offer_to_formats(binprm& program, entry_frame& frame)
{
    for (const binfmt& format : binfmt_list) {
        if (!format.load_program)
            continue;

        int result = try_format(format, [&] { return format.load_program(program, frame); });
        if (result >= 0) {
            program.dentry.reset();
            current->did_exec = true;
        }
        // A loader that has dropped the dentry has used the program up, as the script loader does
        // before it rewrites the arguments, so even its -ENOEXEC is final and no other format may
        // try.
        if (result != -ENOEXEC || !program.dentry)
            return result;
    }
    return -ENOEXEC;
}

bool looks_like_text(const binprm& program)
{
    constexpr size_t bytes_judged = 4;
    // One byte outside this set is enough: 0x7f 'E' 'L' 'F' fails at the first, so a module may be
    // requested for it, while a plain text file causes no request.
    return std::all_of(program.header, program.header + bytes_judged, [](char byte) {
        return byte == '\t' || byte == '\n' || (byte >= ' ' && byte <= '~');
    });
}

void request_format_module(const binprm& program)
{
    char name[sizeof "binfmt-ffff"];
    // Unsigned bytes keep the name at four digits: 0x4c and 0x01 give "binfmt-014c", and a byte
    // such as 0xcc cannot become negative.
    u8 low = program.header[2];
    u8 high = program.header[3];
    bounded_writer{name}.print("binfmt-%04x", high << 8 | low);
    request_module(name);
}

} // namespace

int register_binfmt(binfmt* format)
{
    if (!format)
        return -EINVAL;
    // Pushing a node that is already in the chain would overwrite its links and break the list.
    if (format->link.linked())
        return -EBUSY;
    binfmt_list.push_front(*format);
    return 0;
}

int unregister_binfmt(binfmt* format)
{
    if (!format || !format->link.linked())
        return -EINVAL;
    format->link.unlink();
    return 0;
}

BOOT_CODE void register_builtin_binfmts()
{
    register_elf_format();
    register_script_format();
}

int search_binary_handler(binprm& program, entry_frame& frame)
{
    constexpr int rounds = 2;
    for (int round = 0; round < rounds; ++round) {
        int result = offer_to_formats(program, frame);
        if (result != -ENOEXEC || !program.dentry || looks_like_text(program))
            return result;
        request_format_module(program);
    }
    return -ENOEXEC;
}

long sys_use_library(user_ptr<const char> path)
{
    long descriptor = sys_open(path, O_RDONLY, 0);
    if (descriptor < 0)
        return descriptor;
    scope_exit close{[&] { sys_close(descriptor); }};

    ref<open_file> file = file_from_descriptor(descriptor);
    if (!file || !file->dentry || !file->operation(&open_file_operations::read))
        return -ENOEXEC;

    for (const binfmt& format : binfmt_list) {
        if (!format.load_library)
            continue;
        int result = try_format(format, [&] { return format.load_library(descriptor); });
        if (result != -ENOEXEC)
            return result;
    }
    return -ENOEXEC;
}
