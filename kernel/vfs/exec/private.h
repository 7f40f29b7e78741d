// What the files of exec share.
#pragma once

#include "abi/elf.h"
#include "memory/slab.h"
#include "vfs/exec.h"
#include "vfs/file.h"

// The number of strings in a user's array, which may be null, or -EFAULT.
int count_user_pointers(user_string_array strings);
int copy_user_strings(int count, user_string_array strings, binprm& program);

// The last component of a path.
const char* program_name(const char* path);

void register_elf_format();
void register_script_format();

// A file that is being mapped. Its descriptor is only reserved, since a task that shares the table
// could otherwise read a program that it may only run.
class loader_file : pinned {
public:
    ~loader_file();

    int open(dentry& entry, int flags = O_RDONLY);

    // Hands the file over to its descriptor, which it returns.
    int publish();

    int descriptor() const { return descriptor_; }
    open_file& file() const { return *file_; }

private:
    int descriptor_ = -1;
    ref<open_file> file_;
};

class segment_table {
public:
    // -ENOEXEC for entries of another size, or a table that the file does not hold whole.
    int read(dentry& file, const elf::header& header);

    const elf::segment* begin() const { return entries_.get(); }
    const elf::segment* end() const { return entries_.get() + count_; }

private:
    owned<elf::segment> entries_;
    size_t count_ = 0;
};

// Where an ELF file came to lie in the current address space.
struct mapped_image {
    address_t load_bias = 0;    // added to every address in the file
    address_t load_address = 0; // of the file's first byte
    address_t start_code = ~0UL;
    address_t end_code = 0;
    address_t end_data = 0; // of what comes from the file
    address_t end_bss = 0;
    bool ends_writable = false;
};

bool can_be_mapped(const dentry& file);
bool is_elf_program(const elf::header& header, const dentry& file);
bool seek_exactly(open_file& file, u32 offset);

// Whether the file is long enough to have `count` bytes at `offset`. A table or a name that it
// cannot hold is refused before memory is set aside for it.
bool holds_bytes(const dentry& file, u32 offset, size_t count);

// Maps the load segments with `flags`, and gives the highest its zero-filled part.
int map_elf_image(open_file& file, const elf::header& header, const segment_table& segments,
                  unsigned flags, mapped_image& image);

// The header of the older format, which is accepted for interpreters only.
struct aout_header {
    enum class magic_number : u16 { plain = 0x107, paged = 0x10b, compact = 0xcc };

    magic_number magic;
    u16 machine;
    u32 text_size;
    u32 data_size;
    u32 bss_size;
    u32 symbols_size;
    u32 entry;
    u32 relocation_sizes[2];

    bool is_valid() const
    {
        using enum magic_number;
        return magic == plain || magic == paged || magic == compact;
    }
};
static_assert(sizeof(aout_header) == 32);

// Both return the entry point or `NO_ENTRY`.
constexpr address_t NO_ENTRY = ~0UL;
address_t elf_interp_loader(const elf::header& header, dentry& file, address_t& load_address);
address_t aout_interp_loader(const aout_header& header, dentry& file);

int elf_library_loader(unsigned descriptor);

enum class interpreter_kind : u8 { none, elf, aout };

// Writes the tables below the strings on the new stack, and moves `program.p` down to them.
// `base` is where an ELF interpreter lies.
int build_elf_stack_tables(binprm& program, const elf::header& header, const mapped_image& image,
                           interpreter_kind interpreter, address_t base);

bool elf_core_dump(int signal, entry_frame& frame);

// Maps into the current space under its semaphore. Returns the address or an error.
long map_for_exec(open_file* file, address_t address, size_t length, unsigned protection,
                  unsigned flags, u32 offset);
