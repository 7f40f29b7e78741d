// Starting an ELF program, directly or through the interpreter that it names.
//
// Everything that can be checked is checked while the old program still exists.

#include "private.h"

#include "abi/mman.h"
#include "abi/process.h"
#include "core/exec_domain.h"
#include "core/module.h"
#include "core/printk.h"
#include "core/signal.h"
#include "cpu_board/thread.h"
#include "lib/compiler.h"
#include "lib/format.h"
#include "lib/string.h"
#include "memory/address_space.h"
#include "vfs/path.h"

#include <algorithm>

namespace {

int elf_exec_loader(binprm& program, entry_frame& frame);

constinit binfmt elf_format{
    .load_program = elf_exec_loader,
    .load_library = elf_library_loader,
    .dump_core = elf_core_dump,
};

// What is known of the program before the old one is given up.
struct elf_program {
    elf::header header;
    segment_table segments;
    loader_file file;

    interpreter_kind interpreter = interpreter_kind::none;
    ref<dentry> interpreter_file; // its header is in the `binprm`
    u32 personality = 0;
    size_t descriptor_argument_size = 0;
};

template <typename Header>
Header header_of(const binprm& program)
{
    Header header;
    memcpy(&header, program.header, sizeof header);
    return header;
}

int open_interpreter(binprm& program, elf_program& elf, const elf::segment& segment)
{
    if (!holds_bytes(*program.dentry, segment.offset, segment.file_size))
        return -ENOEXEC;
    owned<char> path = make_owned_array<char>(ALLOC_KERNEL, segment.file_size);
    if (!path)
        return -ENOMEM;
    long length =
        read_exec_to_kernel(*program.dentry, segment.offset, path.get(), segment.file_size);
    if (length < 0)
        return static_cast<int>(length);
    if (static_cast<u32>(length) != segment.file_size || !memchr(path.get(), '\0', length))
        return -ENOEXEC;

    std::string_view name = path.get();
    if (name == "/usr/lib/libc.so.1" || name == "/usr/lib/ld.so.1")
        elf.personality = PERSONALITY_FOREIGN;

    error_or<ref<dentry>> file = open_namei(path.get(), 0, 0);
    if (!file)
        return file.error();
    if (int error = permission(*file->inode, MAY_EXEC))
        return error;
    elf.interpreter_file = file.take();

    memset(program.header, 0, sizeof program.header);
    length = read_exec_to_kernel(*elf.interpreter_file, 0, program.header, sizeof program.header);
    return length < 0 ? static_cast<int>(length) : 0;
}

// An a.out interpreter is handed the program as an open descriptor, in front of the arguments.
int pass_descriptor(binprm& program, elf_program& elf)
{
    char digits[sizeof "2147483647"];
    bounded_writer number{digits};
    number.print("%d", elf.file.descriptor());

    const char* argument = digits;
    ++program.argc;
    elf.descriptor_argument_size = number.length() + 1;
    return copy_strings_kernel({&argument, 1}, program);
}

int find_interpreter(binprm& program, elf_program& elf)
{
    for (const elf::segment& segment : elf.segments) {
        if (segment.type != elf::segment_type::interpreter)
            continue;
        if (elf.interpreter_file)
            return -EINVAL;
        if (int error = open_interpreter(program, elf, segment))
            return error;
    }
    if (!elf.interpreter_file)
        return 0;

    // The two kinds of magic number share their first bytes' place, so no file has both.
    if (header_of<elf::header>(program).magic == elf::magic) {
        elf.interpreter = interpreter_kind::elf;
        return 0;
    }
    if (!header_of<aout_header>(program).is_valid())
        return -ELIBBAD;
    elf.interpreter = interpreter_kind::aout;
    return program.script_applied ? 0 : pass_descriptor(program, elf);
}

address_t load_interpreter(const binprm& program, const elf_program& elf, address_t& base)
{
    address_t entry =
        elf.interpreter == interpreter_kind::elf
            ? elf_interp_loader(header_of<elf::header>(program), *elf.interpreter_file, base)
            : aout_interp_loader(header_of<aout_header>(program), *elf.interpreter_file);
    if (entry == NO_ENTRY)
        printk("<3>Unable to load interpreter\n");
    return entry;
}

void adopt_format()
{
    set_exec_domain(lookup_exec_domain(current->personality));
    if (current->binfmt)
        module_use_put(current->binfmt->module);
    current->binfmt = &elf_format;
}

void record_layout(mm_struct& mm, const mapped_image& image, address_t stack)
{
    mm.start_code = image.start_code;
    mm.end_code = image.end_code;
    mm.end_data = image.end_data;
    mm.start_brk = mm.brk = image.end_bss;
    mm.start_stack = stack;
}

// Fills the emptied address space. Returns whether the program can run.
bool build_new_program(binprm& program, elf_program& elf, entry_frame& frame)
{
    mm_struct& mm = *current->mm;
    static_cast<program_layout&>(mm) = {};
    mm.rss = 0;
    current->flags &= ~task_flag::forked_no_exec;
    current->personality = elf.personality;

    mapped_image image;
    if (setup_arg_pages(program) ||
        map_elf_image(elf.file.file(), elf.header, elf.segments,
                      MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE, image))
        return false;

    address_t interpreter_base = 0;
    address_t entry = elf.interpreter == interpreter_kind::none
                          ? image.load_bias + elf.header.entry
                          : load_interpreter(program, elf, interpreter_base);
    if (entry == NO_ENTRY)
        return false;

    adopt_format();
    compute_creds(program);
    if (build_elf_stack_tables(program, elf.header, image, elf.interpreter, interpreter_base))
        return false;
    mm.arg_start += elf.descriptor_argument_size;
    record_layout(mm, image, program.p);

    // Programs of this personality expect to read zeros through a null pointer.
    if (elf.personality == PERSONALITY_FOREIGN &&
        is_error(
            map_for_exec(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0)))
        return false;

    std::ranges::fill(frame.regs, 0);
    set_user_entry(frame, entry, program.p);
    return true;
}

int elf_exec_loader(binprm& program, entry_frame& frame)
{
    elf_program elf{.header = header_of<elf::header>(program)};
    if (!is_elf_program(elf.header, *program.dentry) ||
        (elf.header.flags & elf::architecture_flags))
        return -ENOEXEC;

    if (int error = elf.segments.read(*program.dentry, elf.header))
        return error;
    if (int error = elf.file.open(*program.dentry))
        return error;
    if (int error = find_interpreter(program, elf))
        return error;
    if (int error = flush_old_exec(program))
        return error;

    if (!build_new_program(program, elf, frame)) {
        // What there is of the new program may be secret, and is of no use in a core file.
        current->dumpable = false;
        force_sig(SIGSEGV, *current);

        // Signals are only delivered on the way to user mode, and a kernel thread may be here.
        set_user_entry(frame, 0, 0);
        return 0;
    }

    if (elf.interpreter == interpreter_kind::aout)
        elf.file.publish();
    if (current->flags & task_flag::traced)
        send_sig(SIGTRAP, *current, sent_by::process);
    return 0;
}

} // namespace

BOOT_CODE void register_elf_format()
{
    register_binfmt(&elf_format);
}
