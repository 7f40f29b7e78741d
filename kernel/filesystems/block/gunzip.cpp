// Unpacking one gzip member onto a RAM disk. The header and the trailer are checked here; zlib
// inflates what lies between them.

#include "core/printk.h"
#include "image_file.h"
#include "lib/compiler.h"
#include "memory/slab.h"

#define ZLIB_CONST
#include <zlib.h>

namespace {

constexpr size_t INPUT_SIZE = 4 * KB;
constexpr size_t WINDOW_SIZE = 1U << MAX_WBITS;

namespace gzip_flag {
constexpr u8 multi_part = 0x02;
constexpr u8 extra_field = 0x04;
constexpr u8 file_name = 0x08;
constexpr u8 comment = 0x10;
constexpr u8 encrypted = 0x20;
constexpr u8 reserved = 0xc0;
} // namespace gzip_flag

// The time, the compressor's flags and where the member was made.
constexpr unsigned IGNORED_HEADER_BYTES = 6;

struct gzip_loader_state {
    image_file& source;
    image_file& output;
    u8* input;
    z_stream stream = {}; // its input fields say what is left of `input`
    bool exhausted = false;
    u32 written = 0;
    u32 crc = 0;
    // The check of a run of zeros, and the product that appends such a run to a check.
    u32 zero_run_crc = crc32(0, nullptr, 0);
    u32 zero_run_step = 0;
};

// Most of a fresh file system is zeros. A run of them changes the check by one product, which
// costs far less than taking the run through the table byte by byte; the check is the same.
constexpr size_t ZERO_RUN = KB;

BOOT_CODE bool is_zero_run(const u8* bytes)
{
    const auto* words = reinterpret_cast<const u32*>(bytes);
    for (size_t index = 0; index < ZERO_RUN / sizeof(u32); ++index)
        if (words[index] != 0)
            return false;
    return true;
}

BOOT_CODE void add_to_check(gzip_loader_state& state, const u8* bytes, size_t count)
{
    if (!is_aligned(address_of(bytes), sizeof(u32)))
        return void(state.crc = crc32(state.crc, bytes, count));
    if (state.zero_run_step == 0) {
        static constexpr u8 zeros[ZERO_RUN] = {};
        state.zero_run_crc = crc32(state.zero_run_crc, zeros, ZERO_RUN);
        state.zero_run_step = crc32_combine_gen(ZERO_RUN);
    }
    for (; count >= ZERO_RUN; bytes += ZERO_RUN, count -= ZERO_RUN)
        state.crc = is_zero_run(bytes)
                        ? crc32_combine_op(state.crc, state.zero_run_crc, state.zero_run_step)
                        : crc32(state.crc, bytes, ZERO_RUN);
    state.crc = crc32(state.crc, bytes, count);
}

BOOT_CODE unsigned refill(void* data, const u8** bytes)
{
    auto& state = *static_cast<gzip_loader_state*>(data);
    size_t count = state.source.read({state.input, INPUT_SIZE});
    state.exhausted |= count == 0;
    *bytes = state.input;
    return count;
}

BOOT_CODE int flush_window(void* data, u8* bytes, unsigned count)
{
    auto& state = *static_cast<gzip_loader_state*>(data);
    if (state.output.write({bytes, count}) != count)
        return 1;
    add_to_check(state, bytes, count);
    state.written += count;
    return 0;
}

// Zeros follow the end of the input.
BOOT_CODE u8 next_byte(gzip_loader_state& state)
{
    z_stream& stream = state.stream;
    if (stream.avail_in == 0)
        stream.avail_in = refill(&state, &stream.next_in);
    if (stream.avail_in == 0)
        return 0;
    --stream.avail_in;
    return *stream.next_in++;
}

BOOT_CODE u32 next_number(gzip_loader_state& state, unsigned size)
{
    u32 number = 0;
    for (unsigned index = 0; index < size; ++index)
        number |= u32{next_byte(state)} << BITS_PER_BYTE * index;
    return number;
}

BOOT_CODE void skip_bytes(gzip_loader_state& state, unsigned count)
{
    while (count--)
        next_byte(state);
}

BOOT_CODE void skip_string(gzip_loader_state& state)
{
    while (next_byte(state) != 0) {
    }
}

// This and the next two return a complaint, or null.
BOOT_CODE const char* read_header(gzip_loader_state& state)
{
    u8 first = next_byte(state);
    if (!has_gzip_magic(first, next_byte(state)))
        return "bad gzip magic numbers";
    if (next_byte(state) != Z_DEFLATED)
        return "internal error, invalid method";

    u8 flags = next_byte(state);
    if (flags & gzip_flag::encrypted)
        return "Input is encrypted";
    if (flags & gzip_flag::multi_part)
        return "Multi part input";
    if (flags & gzip_flag::reserved)
        return "Input has invalid flags";

    skip_bytes(state, IGNORED_HEADER_BYTES);
    if (flags & gzip_flag::extra_field)
        skip_bytes(state, next_number(state, sizeof(u16)));
    if (flags & gzip_flag::file_name)
        skip_string(state);
    if (flags & gzip_flag::comment)
        skip_string(state);
    return nullptr;
}

BOOT_CODE const char* inflate_body(gzip_loader_state& state, u8* window)
{
    z_stream& stream = state.stream;
    stream.zalloc = [](void*, unsigned count, unsigned size) {
        return kmalloc(count * size, ALLOC_KERNEL);
    };
    stream.zfree = [](void*, void* memory) { kfree(memory); };
    if (inflateBackInit(&stream, MAX_WBITS, window) != Z_OK)
        return "out of memory";
    int result = inflateBack(&stream, refill, &state, flush_window, &state);
    inflateBackEnd(&stream);

    if (result == Z_STREAM_END)
        return nullptr;
    if (result == Z_DATA_ERROR)
        return "invalid compressed format (err=1)";
    return state.exhausted ? "invalid compressed format (err=2)"
                           : "RAMDISK: the image does not fit";
}

BOOT_CODE const char* gunzip_member(gzip_loader_state& state, u8* window)
{
    if (const char* complaint = read_header(state))
        return complaint;
    if (const char* complaint = inflate_body(state, window))
        return complaint;
    if (next_number(state, sizeof(u32)) != state.crc)
        return "crc error";
    if (next_number(state, sizeof(u32)) != state.written || state.exhausted)
        return "length error";
    return nullptr;
}

} // namespace

BOOT_CODE bool gunzip_into_ramdisk(image_file& source, image_file& output)
{
    owned<u8> input = make_owned_array<u8>(ALLOC_KERNEL, INPUT_SIZE);
    if (!input) {
        printk("<3>RAMDISK: Couldn't allocate gzip buffer\n");
        return false;
    }
    owned<u8> window = make_owned_array<u8>(ALLOC_KERNEL, WINDOW_SIZE);
    if (!window) {
        printk("<3>RAMDISK: Couldn't allocate gzip window\n");
        return false;
    }

    gzip_loader_state state{.source = source, .output = output, .input = input.get()};
    const char* complaint = gunzip_member(state, window.get());
    if (complaint)
        printk("<3>%s\n", complaint);
    return !complaint;
}
