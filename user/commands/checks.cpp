// cmp and cksum: whether two files, or the two ends of a transfer, hold the same bytes.

#include "commands/commands.h"

#include <array>
#include <string.h>

namespace {

constexpr int status_differ = 1;
constexpr int status_trouble = 2;
constexpr size_t chunk = 4 * KB;
constexpr u32 crc_polynomial = 0x04c11db7; // most significant bit first
constexpr unsigned byte_bits = 8;
constexpr unsigned top_byte_shift = 24;

// The remainder of each byte, shifted in at the top, after division by the polynomial.
constexpr std::array<u32, 256> crc_table = [] {
    std::array<u32, 256> table{};
    for (u32 byte = 0; byte < table.size(); ++byte) {
        u32 remainder = byte << top_byte_shift;
        for (unsigned bit = 0; bit < byte_bits; ++bit)
            remainder = remainder & 0x80000000 ? remainder << 1 ^ crc_polynomial : remainder << 1;
        table[byte] = remainder;
    }
    return table;
}();

u32 add_to_crc(u32 crc, u8 byte)
{
    return crc << byte_bits ^ crc_table[(crc >> top_byte_shift ^ byte) & 0xff];
}

// One input of cmp, read a chunk at a time.
class reader {
public:
    explicit reader(const char* path)
        : path_(path),
          file_(strcmp(path, "-") ? int(sys::open(path, O_RDONLY)) : int(sys::dup(standard_input)))
    {
        if (file_ < 0)
            trouble(file_);
    }

    // The next byte, or nothing at the end.
    std::optional<u8> next()
    {
        if (at_ == size_) {
            long count = file_ < 0 ? 0 : sys::read(file_, bytes_, sizeof bytes_);
            if (count < 0)
                trouble(count);
            at_ = 0;
            size_ = size_t(std::max(count, 0L));
            if (!size_)
                return std::nullopt;
        }
        return u8(bytes_[at_++]);
    }

    const char* path() const { return path_; }

private:
    [[noreturn]] void trouble(long error)
    {
        complain(path_, error_text(int(error)));
        sys::exit(status_trouble);
    }

    const char* path_;
    descriptor file_;
    char bytes_[chunk];
    size_t at_ = 0;
    size_t size_ = 0;
};

} // namespace

// The first byte that differs, counted from 1 as its line is; or which file ended first.
void command_cmp(const invocation& call)
{
    reader first(call.operands[0]), second(call.operands[1]);
    const bool silent = call.has('s');
    u32 byte = 1, line = 1;
    for (;; ++byte) {
        std::optional<u8> one = first.next(), other = second.next();
        if (!one && !other)
            return;
        if (!one || !other) {
            if (!silent)
                print_to(standard_error, "cmp: EOF on %s after byte %u\n",
                         (one ? second : first).path(), byte - 1);
            sys::exit(status_differ);
        }
        if (*one != *other) {
            if (!silent)
                put_formatted("%s %s differ: byte %u, line %u\n", first.path(), second.path(), byte,
                              line);
            sys::exit(status_differ);
        }
        line += *one == '\n';
    }
}

// The checksum of the standard's cksum: a CRC of the bytes and then of the length, least
// significant byte first, inverted.
void command_cksum(const invocation& call)
{
    for_each_input(call.operands, [&](int input, const char* name) {
        u32 crc = 0;
        u32 length = 0;
        bool read_all = for_each_piece(input, name, [&](std::string_view piece) {
            for (char each : piece)
                crc = add_to_crc(crc, u8(each));
            length += u32(piece.size());
            return true;
        });
        if (!read_all)
            return;
        for (u32 rest = length; rest; rest >>= byte_bits)
            crc = add_to_crc(crc, u8(rest));
        if (call.operands.empty())
            put_formatted("%u %u\n", ~crc, length);
        else
            put_formatted("%u %u %s\n", ~crc, length, name);
    });
}
