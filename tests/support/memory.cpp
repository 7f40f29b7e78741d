/*
 * Helps tests fill memory, press it out to swap and measure the result. Pages are stamped with
 * values that depend on offset and seed, so a lost or misplaced page shows up when they are
 * checked. The figures come from /proc through the harness's shared text buffer, and whatever
 * would change or kill the caller runs in a child.
 */
#include "support/memory.h"

#include "abi/unix.h"

#include <limits>

namespace {

constexpr size_t stamp_spacing = 256;

u32 stamp_at(size_t offset, u32 seed)
{
    // The odd multiplier gives distinct offsets distinct stamps within 32 bits. Adding 1 keeps
    // offset 0 with seed 0 from being 0, which a zeroed page would match.
    return (offset + 1) * 0x9e3779b1 ^ seed;
}

} // namespace

void stamp_pages(char* memory, size_t size, u32 seed)
{
    for (size_t offset = 0; offset < size; offset += stamp_spacing)
        *reinterpret_cast<u32*>(memory + offset) = stamp_at(offset, seed);
}

bool pages_have_stamp(const char* memory, size_t size, u32 seed)
{
    for (size_t offset = 0; offset < size; offset += stamp_spacing)
        if (!CHECK_EQ(*reinterpret_cast<const u32*>(memory + offset), stamp_at(offset, seed),
                      "at offset %#x", offset))
            return false;
    return true;
}

char* map_stamped(size_t size, u32 seed)
{
    char* memory = map_anonymous(size);
    stamp_pages(memory, size, seed);
    return memory;
}

int signal_on_load(const void* address)
{
    return in_child([&] {
        // Without a core dump the wait status is the bare signal number, with no core flag added.
        set_limit(RLIMIT_CORE, 0);
        // The mask makes the exit status 0 whatever byte was read, so a nonzero result means the
        // load was fatal or a check failed.
        return *static_cast<const volatile char*>(address) & 0;
    });
}

int signal_on_store(void* address)
{
    return in_child([&] {
        set_limit(RLIMIT_CORE, 0);
        *static_cast<volatile char*>(address) = 1;
    });
}

long own_figure(const char* label)
{
    return number_after(file_text("/proc/self/status"), label);
}

int areas_in(const void* start, size_t size)
{
    int count = 0;
    for (std::string_view maps = file_text("/proc/self/maps"); !maps.empty();) {
        std::string_view line = take_until(maps, '\n');
        address_t low = *parse_number(take_until(line, '-'), 16);
        address_t high = *parse_number(take_word(line), 16);
        // Counts areas that only partly overlap too: for 0x2000 and size 0x1000, area
        // 0x1000-0x3000 counts and 0x3000-0x4000 does not.
        count += low < address_of(start) + size && high > address_of(start);
    }
    return count;
}

long available_memory()
{
    return memory_figure("MemFree:") + memory_figure("Buffers:") + memory_figure("Cached:");
}

void set_limit(unsigned resource, u32 value)
{
    resource_limit limit{value, RLIM_INFINITY};
    REQUIRE_EQ(sys::setrlimit(resource, &limit), 0);
}

void look_up_absent_names(int count, absent_name_lookup how)
{
    constexpr uid_t ordinary_user = 1000;
    // The change of user cannot be undone, so a child makes it.
    int status = in_child([&] {
        REQUIRE_EQ(sys::setuid(ordinary_user), 0);
        for (int number = 0; number < count; ++number) {
            unix_socket_address name = {.family = AF_UNIX, .path = {}};
            bounded_writer{name.path}.print("/tmp/absent%d", number);
            if (how == absent_name_lookup::stat) {
                stat_record status;
                REQUIRE_EQ(sys::stat(name.path, &status), -ENOENT);
            } else {
                descriptor socket{sys::socket(AF_UNIX, SOCK_STREAM, 0)};
                REQUIRE_EQ(sys::connect(socket, &name, sizeof name), -ECONNREFUSED);
            }
        }
    });
    REQUIRE_EQ(status, 0);
}

long unused_dentries()
{
    return *parse_number(word_at(file_text("/proc/sys/fs/dentry-state"), 1));
}

void set_vm_setting(const char* name, const char* value)
{
    char path[64];
    bounded_writer{path}.print("/proc/sys/vm/%s", name);
    descriptor setting{sys::open(path, O_WRONLY)};
    REQUIRE_EQ(sys::write(setting, value, strlen(value)), strlen(value));
}

void write_swap_header(const char* path, u32 slots, int bad_slot, u32 version)
{
    static swap_header header;
    // A negative bad_slot means none: the count is 0 and the entry below is not counted. The
    // assignment also clears what an earlier call left in the static header.
    header = {.version = version, .last_page = slots, .bad_slot_count = bad_slot >= 0};
    header.bad_slots[0] = bad_slot;
    memcpy(header.signature, NEW_SWAP_SIGNATURE, SWAP_SIGNATURE_LENGTH);

    descriptor area{sys::open(path, O_WRONLY)};
    REQUIRE_EQ(sys::write(area, &header, sizeof header), sizeof header);
}

long used_swap()
{
    return memory_figure("SwapTotal:") - memory_figure("SwapFree:");
}

long swap_transfers(swap_direction direction)
{
    std::string_view stat = file_text("/proc/stat");
    // Word 0 is "swap" itself, so the figures start at word 1.
    return *parse_number(word_at(stat.substr(stat.find("swap ")), 1 + direction));
}

// A page that left late in a round is still in the swap cache, which only a further round presses
// it out of. So the rounds go on until one that began with the caller's pages out of memory wins
// next to nothing of the cache back.
void swap_self_out()
{
    constexpr size_t size = 16 * MB;
    constexpr long few_kilobytes = 256;
    constexpr long unknown = std::numeric_limits<long>::max();
    for (long before = unknown;;) {
        // The child dirties 16 MB to press other pages out, and frees it all by exiting.
        REQUIRE_EQ(in_child([] { stamp_pages(map_stamped(size, 0), size, 1); }), 0);
        long cached = memory_figure("Cached:");
        // Locked pages cannot be swapped out, so they are not held against the caller.
        bool out = own_figure("VmRSS:") - own_figure("VmLck:") <= few_kilobytes;
        // `before` starts at the maximum, so the first round never ends the loop. If it leaves the
        // caller out with 9000 KB cached and the next finds 8900, the gain of 100 is below 256 and
        // the loop ends.
        if (out && before - cached < few_kilobytes)
            return;
        // A round that finds the caller's pages back in memory starts the comparison afresh.
        before = out ? cached : unknown;
    }
}
