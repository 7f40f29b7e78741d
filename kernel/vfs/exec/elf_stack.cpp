// The tables that a new ELF program finds at its stack pointer, from there upwards: the argument
// count, the pointers to the arguments and to the environment, and the auxiliary vector.

#include "private.h"

#include "cpu_board/user_access.h"
#include "memory/address_space.h"

namespace {

constexpr size_t STACK_ALIGNMENT = 16;
constexpr size_t GAP_BELOW_STRINGS = 16;

// Stops writing at the first fault and remembers it.
class table_writer {
public:
    explicit table_writer(address_t start) : next_(start) {}

    void put(address_t word)
    {
        failed_ = failed_ || user_write_value(word, next_);
        ++next_;
    }

    void put(std::span<const elf::auxiliary_pair> pairs)
    {
        failed_ = failed_ || user_copy_out(next_, pairs.data(), pairs.size_bytes());
        next_ += pairs.size_bytes() / sizeof(address_t);
    }

    // Points at each of `count` strings that follow one another. Returns where they end.
    address_t put_pointers(address_t strings, int count)
    {
        for (; count > 0 && !failed_; --count) {
            put(strings);
            size_t size = __strlen_user_asm(user_ptr<const char>{strings});
            failed_ = failed_ || size == 0;
            strings += size;
        }
        put(0);
        return strings;
    }

    int result() const { return failed_ ? -EFAULT : 0; }

private:
    user_ptr<address_t> next_;
    bool failed_ = false;
};

} // namespace

int build_elf_stack_tables(binprm& program, const elf::header& header, const mapped_image& image,
                           interpreter_kind interpreter, address_t base)
{
    using enum elf::auxiliary;
    const elf::auxiliary_pair all_pairs[] = {
        {segment_table, image.load_address + header.segment_table},
        {segment_entry_size, sizeof(elf::segment)},
        {segment_count, header.segment_count},
        {page_size, PAGE_SIZE},
        {interpreter_base, base},
        {flags, 0},
        {entry, image.load_bias + header.entry},
        {uid, current->uid},
        {euid, current->euid},
        {gid, current->gid},
        {egid, current->egid},
        {hardware_capabilities, 0},
        {end, 0},
    };
    constexpr size_t pairs_for_everyone = 2;
    std::span<const elf::auxiliary_pair> pairs = all_pairs;
    if (interpreter != interpreter_kind::elf)
        pairs = pairs.last(pairs_for_everyone);

    // An a.out interpreter also expects the addresses of the two arrays after the count.
    bool with_array_addresses = interpreter == interpreter_kind::aout;
    size_t leading_size = (with_array_addresses ? 3 : 1) * sizeof(address_t);
    size_t arguments_size = (program.argc + 1) * sizeof(address_t);
    size_t environment_size = (program.envc + 1) * sizeof(address_t);
    address_t top = align_down(program.p, STACK_ALIGNMENT) - GAP_BELOW_STRINGS;
    address_t stack =
        align_down(top - pairs.size_bytes() - environment_size - arguments_size - leading_size,
                   STACK_ALIGNMENT);

    table_writer tables{stack};
    tables.put(program.argc);
    if (with_array_addresses) {
        tables.put(stack + leading_size);
        tables.put(stack + leading_size + arguments_size);
    }

    mm_struct& mm = *current->mm;
    mm.arg_start = program.p;
    mm.arg_end = mm.env_start = tables.put_pointers(mm.arg_start, program.argc);
    mm.env_end = tables.put_pointers(mm.env_start, program.envc);
    tables.put(pairs);

    program.p = stack;
    return tables.result();
}
