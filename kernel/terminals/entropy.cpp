// The entropy pool: what goes in, the estimate of how much it is worth, and what comes out.
//
// Interrupts add to the pool at any time and nothing locks it. A race only stirs it differently.

#include "entropy.h"

#include "char_devices.h"
#include "core/clock.h"
#include "core/identity.h"
#include "core/scheduler.h"
#include "cpu_board/clock.h"
#include "cpu_board/user_access.h"
#include "lib/scope_exit.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "terminals/random.h"
#include "vfs/devices.h"

#include <algorithm>
#include <bit>

entropy_pool system_entropy;
constinit wait_head entropy_readers;
constinit wait_head entropy_writers;

namespace {

constexpr unsigned SAMPLED_LINES = 64;
constexpr u32 FIRST_IRQ_EVENT = 256;
constexpr u32 FIRST_BLOCK_EVENT = 512;
constexpr u32 DELTA_MASK = 0xfff;
constexpr s32 REKEY_SECONDS = 300;
constexpr unsigned SEQUENCE_HASH_BITS = 24;

struct timing_state {
    u32 last_time;
    u32 last_delta;
    u32 last_delta2;
    bool uncounted;
};

timing_state keyboard_timing;
timing_state mouse_timing;
constinit timing_state extraction_timing{.uncounted = true};
timing_state* irq_timing[SAMPLED_LINES];
timing_state* block_timing[MAJOR_COUNT];

struct {
    std::array<u32, 12> block; // the connection in three words, then the secret
    bool keyed;
    s32 keying_time;
    u32 count;
} sequence_key;

u32 magnitude(u32 difference)
{
    return std::min(difference, -difference);
}

// An event is worth the bits of its time that neither its rate nor the rate's trend foretold.
void add_timing_event(timing_state& state, u32 number)
{
    u32 now = jiffies;
    system_entropy.add(number, now);
    if (state.uncounted || system_entropy.entropy_count >= ENTROPY_POOL_BITS)
        return;

    u32 delta = now - std::exchange(state.last_time, now);
    u32 delta2 = delta - std::exchange(state.last_delta, delta);
    u32 delta3 = delta2 - std::exchange(state.last_delta2, delta2);
    u32 surprise = std::min({magnitude(delta), magnitude(delta2), magnitude(delta3)}) / 2;
    credit_entropy(std::bit_width((surprise & DELTA_MASK) >> 1));
}

void debit_entropy(size_t count)
{
    add_timing_event(extraction_timing, count);
    int bits = std::min<size_t>(count, ENTROPY_POOL_BITS) * BITS_PER_BYTE;
    system_entropy.entropy_count = std::max(system_entropy.entropy_count - bits, 0);
    if (system_entropy.entropy_count < BITS_PER_BYTE)
        wake_interruptible_sleepers(entropy_writers);
}

// `deliver` takes some bytes to an address and returns how many, or an error. `pause` runs between
// two hashes and may give an error too.
template <typename Deliver, typename Pause>
long extract(address_t destination, size_t count, Deliver deliver, Pause pause)
{
    std::array<u32, 5> hash;
    scope_exit wipe{[&] {
        hash = {};
        asm volatile("" : : "r"(hash.data()) : "memory");
    }};

    debit_entropy(count);
    for (size_t done = 0; done < count;) {
        system_entropy.draw(hash, destination + done);
        long taken = deliver(destination + done, hash.data(),
                             std::min(count - done, entropy_pool::draw_size));
        if (taken < 0)
            return taken;
        done += taken;
        add_timing_event(extraction_timing, count - done);
        if (int error = pause())
            return error;
    }
    return count;
}

} // namespace

void credit_entropy(int bits)
{
    int change = std::clamp(bits, -ENTROPY_POOL_BITS, ENTROPY_POOL_BITS);
    int& estimate = system_entropy.entropy_count;
    estimate = std::clamp(estimate + change, 0, ENTROPY_POOL_BITS);
    // With less than a byte's worth /dev/random has nothing to give.
    if (estimate >= BITS_PER_BYTE)
        wake_interruptible_sleepers(entropy_readers);
}

void restart_entropy_pool()
{
    system_entropy = {};
    time_value now;
    do_gettimeofday(now);
    system_entropy.add(now.seconds, now.microseconds);

    u32 pair[2];
    for (size_t at = 0; at + sizeof pair <= sizeof system_utsname; at += sizeof pair) {
        memcpy(pair, pointer_to(address_of(&system_utsname) + at), sizeof pair);
        system_entropy.add(pair[0], pair[1]);
    }
}

BOOT_CODE void entropy_pool_setup()
{
    restart_entropy_pool();
}

void add_keyboard_randomness(u8 scan_code)
{
    add_timing_event(keyboard_timing, scan_code);
}

void add_mouse_randomness(u32 value)
{
    add_timing_event(mouse_timing, value);
}

void prepare_irq_randomness(unsigned line)
{
    if (line >= SAMPLED_LINES || irq_timing[line])
        return;
    owned<timing_state> state = make_owned<timing_state>(ALLOC_KERNEL);
    if (!irq_timing[line])
        irq_timing[line] = state.release();
}

void add_irq_randomness(unsigned line)
{
    if (line < SAMPLED_LINES && irq_timing[line])
        add_timing_event(*irq_timing[line], FIRST_IRQ_EVENT + line);
}

void add_blkdev_randomness(unsigned major)
{
    if (major >= MAJOR_COUNT)
        return;
    if (!block_timing[major])
        block_timing[major] = kmalloc_new<timing_state>(ALLOC_ATOMIC);
    if (block_timing[major])
        add_timing_event(*block_timing[major], FIRST_BLOCK_EVENT + major);
}

void get_random_bytes(void* buffer, size_t count)
{
    auto copy = [](address_t destination, const void* bytes, size_t size) -> long {
        memcpy(pointer_to(destination), bytes, size);
        return size;
    };
    extract(address_of(buffer), count, copy, [] { return 0; });
}

long extract_entropy(user_ptr<char> buffer, size_t count)
{
    auto copy = [](address_t destination, const void* bytes, size_t size) -> long {
        size -= user_copy_out(user_ptr<void>{destination}, bytes, size);
        return size ? static_cast<long>(size) : -EFAULT;
    };
    auto let_others_run = [] {
        if (current->need_resched && signal_pending())
            return -EINTR;
        reschedule_if_needed();
        return 0;
    };
    return extract(buffer.address(), count, copy, let_others_run);
}

// A keyed hash of the connection, which an outsider cannot guess, on top of a microsecond clock,
// which keeps the connection's successive incarnations apart.
u32 secure_tcp_sequence_number(u32 source, u32 destination, u16 source_port, u16 destination_port)
{
    constexpr size_t connection_words = 3;

    time_value now;
    do_gettimeofday(now);
    u32 seconds = now.seconds;
    auto& [block, keyed, keying_time, count] = sequence_key;
    if (!keyed || static_cast<s32>(seconds - keying_time) > REKEY_SECONDS) {
        keyed = true;
        keying_time = now.seconds;
        get_random_bytes(&block[connection_words], sizeof block - connection_words * sizeof(u32));
        count = now.seconds / REKEY_SECONDS << SEQUENCE_HASH_BITS;
    }

    block[0] = source;
    block[1] = destination;
    block[2] = source_port << 16 | destination_port;
    return half_md4(block) % (1U << SEQUENCE_HASH_BITS) + count + now.microseconds +
           seconds * MICROSECONDS_PER_SECOND;
}
