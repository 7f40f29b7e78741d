// dd.

#include "commands/commands.h"
#include "runtime/text.h"

#include <memory>

namespace {

constexpr mode_t new_file_mode = 0666;

struct transfer {
    const char* input = nullptr;
    const char* output = nullptr;
    long block_size = 512;
    long count = -1;
    long skip = 0;
    long seek = 0;
    bool truncate = true;
};

struct block_counts {
    unsigned whole = 0;
    unsigned partial = 0;

    void add(bool is_whole) { (is_whole ? whole : partial)++; }
};

long product(long one, long other)
{
    long result = 0;
    if (__builtin_mul_overflow(one, other, &result)) {
        complain("size", error_text(-ERANGE));
        sys::exit(exit_status);
    }
    return result;
}

long size_operand(std::string_view text)
{
    long unit = text.ends_with('M') ? MB : text.ends_with('k') || text.ends_with('K') ? KB : 1;
    text.remove_suffix(unit > 1);
    return product(number_operand(text), unit);
}

transfer parse_transfer(argument_list operands)
{
    transfer wanted;
    for (std::string_view value : operands) {
        std::string_view name = take_until(value, '=');
        if (name == "if")
            wanted.input = value.data();
        else if (name == "of")
            wanted.output = value.data();
        else if (name == "bs")
            wanted.block_size = size_operand(value);
        else if (name == "count")
            wanted.count = size_operand(value);
        else if (name == "skip")
            wanted.skip = size_operand(value);
        else if (name == "seek")
            wanted.seek = size_operand(value);
        else if (name == "conv" && value == "notrunc")
            wanted.truncate = false;
        else
            exit_with_usage();
    }
    if (wanted.block_size == 0)
        exit_with_usage();
    return wanted;
}

long move_on(int file, long bytes)
{
    return bytes ? sys::lseek(file, bytes, SEEK_CUR) : 0;
}

} // namespace

void command_dd(const invocation& call)
{
    transfer wanted = parse_transfer(call.operands);
    const char* input_name = wanted.input ? wanted.input : "standard input";
    const char* output_name = wanted.output ? wanted.output : "standard output";

    int input = wanted.input ? sys::open(wanted.input, O_RDONLY) : standard_input;
    if (!check(input_name, input) ||
        !check(input_name, move_on(input, product(wanted.skip, wanted.block_size))))
        return;
    long start = product(wanted.seek, wanted.block_size);
    int output = wanted.output ? sys::open(wanted.output, O_WRONLY | O_CREAT, new_file_mode)
                               : standard_output;
    if (!check(output_name, output) || !check(output_name, move_on(output, start)))
        return;
    stat_record status;
    sys::fstat(output, &status);
    if (wanted.output && wanted.truncate && (status.mode & S_IFMT) == S_IFREG &&
        !check(output_name, sys::ftruncate(output, start)))
        return;

    auto block = std::make_unique_for_overwrite<char[]>(wanted.block_size);
    block_counts in, out;
    for (long done = 0; done != wanted.count; done++) {
        long size = sys::read(input, block.get(), wanted.block_size);
        if (!check(input_name, size) || size == 0)
            break;
        in.add(size == wanted.block_size);
        if (!check(output_name, write_all(output, {block.get(), size_t(size)})))
            break;
        out.add(size == wanted.block_size);
    }
    print_to(standard_error, "%u+%u records in\n%u+%u records out\n", in.whole, in.partial,
             out.whole, out.partial);
}
