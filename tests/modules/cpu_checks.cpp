// The kernel's half of tests/system/cpu/kernel_side.cpp.

#include "../../kernel/cpu_board/board/board.h"
#include "../../kernel/cpu_board/board/clock_chip.h"
#include "../system/cpu/kernel_side.h"
#include "core/bottom_half.h"
#include "core/clock.h"
#include "core/statistics.h"
#include "cpu_board/cache.h"
#include "cpu_board/checksum.h"
#include "cpu_board/irq.h"
#include "cpu_board/memory_report.h"
#include "cpu_board/tlb.h"
#include "cpu_board/user_access.h"
#include "lib/format.h"
#include "lib/string.h"
#include "memory/address_space.h"
#include "support/check.h"
#include "support/simulator.h"

#include <algorithm>

// Runs one check of the kernel's low-level code per call: `run_check` picks it by its
// `kernel_check` value, and findings go out through the CHECK macros, not the return value. The
// asm label gives it the name to which the linker's --wrap option sends calls of the wrapped
// system call. `hole` is a user address at which accesses begin to fault, so checks place data
// just below it. The copy, checksum and DMA checks share `source` and `target`, refilled by
// `reset_buffers`; the interrupt checks share the log `served`.
long run_check(kernel_check check, user_ptr<u8> hole) asm("__wrap__Z19sys_port_permissionjji");
extern u32 spurious_irq_count;

namespace {

constexpr size_t room = 320;
constexpr u8 untouched = 0xee;
alignas(16) u8 source[room], target[room];

// Source bytes run from 1 to 199, so none can pass for a cleared byte or for `untouched` (238): i
// = 28 gives 197 and i = 29 gives 5.
void reset_buffers()
{
    for (size_t i = 0; i < room; ++i) {
        source[i] = i * 7 % 199 + 1;
        target[i] = untouched;
    }
}

// Whether `target` holds `expected(i)` in a range and is untouched around it.
template <typename Expected>
bool target_holds(size_t start, size_t length, Expected expected)
{
    // Below `start` the unsigned difference wraps to a huge value, so one comparison rules out
    // both sides: with start 2, i = 1 is far beyond any length used here.
    for (size_t i = 0; i < room; ++i)
        if (target[i] != (i - start < length ? expected(i - start) : untouched))
            return false;
    return true;
}

void check_copies()
{
    // Without the kernel segment the user routines would refuse these buffers, which lie in kernel
    // memory.
    kernel_segment_guard kernel_memory;
    // Lengths go one by one to 70, then by 23 up to exactly 300. `from` ends at 14, so the
    // furthest byte read is 313, within `room`.
    for (size_t length = 0; length <= 300; length += length < 70 ? 1 : 23)
        for (size_t from = 0; from < 16; from += from < 4 ? 1 : 5)
            for (size_t to = 0; to < 4; ++to) {
                auto check = [&](const char* name, auto expected) {
                    CHECK(target_holds(to, length, expected), "%s of %u from %u to %u", name,
                          length, from, to);
                    reset_buffers();
                };
                auto copied = [&](size_t i) { return source[from + i]; };

                reset_buffers();
                CHECK_EQ(user_copy_in(target + to, as_user_ptr(source + from), length), 0);
                check("user_copy_in", copied);
                memcpy(target + to, source + from, length);
                check("memcpy", copied);
                CHECK_EQ(user_clear(as_user_ptr(target + to), length), 0);
                check("user_clear", [](size_t) { return 0; });
                memset(target + to, 0xab, length);
                check("memset", [](size_t) { return 0xab; });

                // The move happens inside `target`, so its ranges overlap with the destination
                // above, below or level with the start; `source` still holds the expected bytes.
                memcpy(target, source, room);
                memmove(target + to, target + from, length);
                CHECK(std::equal(target + to, target + to + length, source + from),
                      "memmove of %u from %u to %u", length, from, to);
            }
}

// Gives each routine `there` good bytes and then 60 past the hole, and expects the count of bytes
// not done. With 17 there, the length is 77 and the result 60.
void check_faulting_copies(address_t hole)
{
    constexpr size_t beyond = 60;
    for (size_t there : {0, 1, 3, 4, 17, 40, 129, 250})
        for (size_t to = 0; to < 4; ++to) {
            reset_buffers();
            user_ptr<u8> user{hole - there};
            size_t length = there + beyond;
            CHECK_EQ(user_clear(user, length), beyond, "%u there", there);
            CHECK_RANGE(user_copy_out(user, source + to, length), beyond, length);
            CHECK_EQ(user_copy_out(user, source, there), 0);

            // A copy in that faults clears the rest of the kernel buffer, so no stale bytes are
            // left in it.
            CHECK_EQ(user_copy_in(target + to, user, length), beyond, "%u there", there);
            CHECK(target_holds(to, length, [&](size_t i) { return i < there ? source[i] : 0; }),
                  "%u there, to %u", there, to);
        }
}

void check_strings(address_t hole)
{
    user_ptr<char> text{hole - 4};
    char copy[8] = "-------";
    CHECK_EQ(user_copy_out(text, "abc", 4), 0);
    CHECK_EQ(user_string_size(text), 4);
    CHECK_EQ(user_string_size(text + 3), 1);
    // A full buffer gets no terminator, so the dashes after `abc` survive. With room to spare the
    // result is still 3, but the terminator is written.
    CHECK_EQ(user_copy_string_in(copy, text, 3), 3);
    CHECK_EQ(copy, "abc----");
    CHECK_EQ(user_copy_string_in(copy, text, sizeof copy), 3);
    CHECK_EQ(copy, "abc");

    CHECK_EQ(user_write_value('d', text + 3), 0);
    CHECK_EQ(user_string_size(text), 0);
    CHECK_EQ(user_copy_string_in(copy, text, sizeof copy), -EFAULT);
    CHECK_EQ(user_string_size(as_user_ptr("in the kernel")), 0);

    // One that runs up to the kernel's memory has no end. The stack's last word is unused, and
    // only the kernel segment can write it, since no checked access may end at the kernel.
    user_ptr<char> last_word{USER_SPACE_END - sizeof(u32)};
    auto fill_last_word = [&](const char* bytes) {
        kernel_segment_guard anywhere;
        CHECK_EQ(user_copy_out(last_word, bytes, sizeof(u32)), 0);
    };
    fill_last_word("xxxx");
    CHECK_EQ(user_string_size(last_word), 0);
    CHECK_EQ(user_copy_string_in(copy, last_word, sizeof copy), -EFAULT);
    fill_last_word("\0\0\0");
}

// The slow reference for the fast routines: bytes at even positions are the low halves of 16-bit
// words, those at odd positions the high halves, and carries are folded back in. 01 02 03 gives
// 0x01 + 0x0200 + 0x03 = 0x0204.
u32 plain_checksum(const u8* bytes, size_t length)
{
    u32 sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum += bytes[i] << i % 2 * 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

void check_checksums(address_t hole)
{
    CHECK_EQ(csum_partial("\x01\x02\x03", 3, 0), 0x0204);
    // The seed may take the result past 16 bits, and it is left so. A carry out of bit 31 comes
    // back in at the bottom: 0xffffffff + 0xffff gives 0xffff.
    CHECK_EQ(csum_partial("\xff\xff", 2, 1), 0x10000);
    CHECK_EQ(csum_partial("\xff\xff", 2, 0xffffffff), 0xffff);

    reset_buffers();
    for (size_t start = 0; start < 4; ++start)
        for (size_t length = 0; length <= 300; ++length)
            CHECK_EQ(csum_partial(source + start, length, 5),
                     plain_checksum(source + start, length) + 5, "%u from %u", length, start);

    CHECK_EQ(csum_partial_copy(source, target, 9, 0), plain_checksum(source, 9));
    CHECK(target_holds(0, 9, [](size_t i) { return source[i]; }));

    int error = 0;
    user_ptr<u8> user{hole - 10};
    CHECK_EQ(user_copy_out(user, source, 10), 0);
    // Only ten of the twenty bytes can be read: the sum covers those, and the fault shows in
    // `error` alone.
    CHECK_EQ(csum_copy_from_user(user, target, 20, 0, error), plain_checksum(source, 10));
    CHECK_EQ(error, -EFAULT);
    CHECK_EQ(csum_copy_from_user(as_user_ptr(source), target, 20, 7, error), 7);

    // Ends on words go a word at a time, in whole blocks and in parts of one, up to a fault.
    constexpr size_t before_hole = 256;
    user_ptr<u8> aligned{hole - before_hole};
    CHECK_EQ(user_copy_out(aligned, source, before_hole), 0);
    reset_buffers();
    // Both sides are folded, since sums that agree in 16 bits may still carry differently in 32.
    auto folded = [](u32 sum) {
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        return sum;
    };
    for (size_t length : {0U, 3U, 4U, 63U, 64U, 68U, 128U, 255U, 256U}) {
        error = 0;
        CHECK_EQ(folded(csum_copy_from_user(aligned, target, length, 1, error)),
                 folded(plain_checksum(source, length) + 1), "%u bytes", length);
        CHECK_EQ(error, 0);
        CHECK(target_holds(0, length, [](size_t i) { return source[i]; }), "%u bytes", length);
        reset_buffers();
    }
    // 240 bytes lie before the hole, so the last 16 of the 256 are zeroed and add nothing to the
    // sum.
    CHECK_EQ(csum_copy_from_user(aligned + 16, target, before_hole, 0, error),
             plain_checksum(source + 16, before_hole - 16));
    CHECK_EQ(error, -EFAULT);
    CHECK(target_holds(0, before_hole,
                       [](size_t i) { return i < before_hole - 16 ? source[16 + i] : 0; }));
}

void check_arithmetic()
{
    const struct {
        s64 dividend, divisor, quotient, remainder;
    } rows[] = {{7, 2, 3, 1},
                {-7, 2, -3, -1},
                {7, -2, -3, 1},
                {5, 1LL << 32, 0, 5},
                {1'000'000'000'000'007, 1000, 1'000'000'000'000, 7},
                {INT64_MIN, -(1LL << 62), 2, 0}};
    for (auto row : rows) {
        // A volatile divisor keeps the compiler from working out the results itself.
        volatile s64 divisor = row.divisor;
        CHECK_EQ(row.dividend / divisor, row.quotient);
        CHECK_EQ(row.dividend % divisor, row.remainder);
    }

    volatile u64 largest = ~0ULL, half = 1ULL << 63, one = 1;
    CHECK_EQ(largest / one, ~0ULL);
    CHECK_EQ(largest % half, half - 1);
}

// The devices whose handlers have run, in order; in capitals when interrupts were enabled.
char served[16];

// Appends at the first zero byte, so the log has to be cleared before each run, as `after_raising`
// does.
void note_interrupt(unsigned, void* device, entry_frame&)
{
    char name = *static_cast<char*>(device);
    served[strlen(served)] = read_status() & status_bit::interrupts_on ? to_upper(name) : name;
}

char devices[] = "abcdef";

int attach(unsigned line, u32 flags, unsigned device)
{
    return request_irq(line, note_interrupt, flags, "test", &devices[device]);
}

std::string_view after_raising(const char* script)
{
    memset(served, 0, sizeof served);
    {
        // With interrupts masked, the whole script is raised before the first handler can run. The
        // guard's end lets them in, and the loop below gives them time.
        interrupt_guard masked;
        simulator(script);
    }
    for (volatile int wait = 0; wait < 100; wait = wait + 1)
        continue;
    return served;
}

void check_interrupt_lines()
{
    using namespace irq_flag;
    constexpr unsigned line = 20;
    CHECK_EQ(attach(IRQ_COUNT, 0, 0), -EINVAL);
    CHECK_EQ(request_irq(line, nullptr, 0, "test", nullptr), -EINVAL);
    simulator("fail kmalloc 1");
    CHECK_EQ(attach(line, 0, 0), -ENOMEM);

    CHECK_EQ(attach(line, shared | entropy, 0), 0);
    // A line is shared only if both handlers ask for it and agree on `fast`.
    CHECK_EQ(attach(line, 0, 1), -EBUSY);
    CHECK_EQ(attach(line, shared | fast, 1), -EBUSY);
    CHECK_EQ(attach(line, shared, 1), 0);
    CHECK_EQ(after_raising("irq 20 once"), "AB");

    char text[256];
    bounded_writer out{text};
    list_interrupts(out);
    CHECK_CONTAINS(out.text(), "20:        1   test, test\n");

    disable_irq(line);
    disable_irq(line);
    CHECK_EQ(after_raising("irq 20 once"), "");
    // One enable undoes both disables, as the line is served again further down, and the interrupt
    // raised meanwhile is counted.
    enable_irq(line);
    CHECK_EQ(kstat.interrupts[line], 2);

    // Interrupts must get through, and return, while a bottom half is due and held off.
    free_irq(line, &devices[0]);
    {
        bottom_half_guard held_off;
        bh_raise(bottom_half::timer);
        CHECK_EQ(after_raising("irq 20 once"), "B");
    }

    // A tick that comes up while the unit is decoded is left to its own input, and not taken for a
    // line of the unit: that would mask the tick for good.
    constexpr u32 tick_input = 0x100U << irq_line::timer; // its bit in Status
    constexpr unsigned tick_in_unit = 8 + 2;              // the line of its bit in level 1
    u32 ticks = kstat.interrupts[irq_line::timer];
    write_status(read_status() & ~tick_input);
    for (unsigned long start = instructions(); instructions() - start < 2'000'000;)
        continue;
    CHECK_EQ(after_raising("irq 20 once"), "B");
    write_status(read_status() | tick_input);
    for (unsigned long start = instructions(); instructions() - start < 2'000'000;)
        continue;
    CHECK_EQ(kstat.interrupts[tick_in_unit], 0);
    CHECK(kstat.interrupts[irq_line::timer] > ticks);

    // A line that nobody serves is taken once and left masked.
    free_irq(line, &devices[1]);
    enable_irq(line);
    CHECK_EQ(after_raising("irq 20 on"), "");
    // The count so far: one for the shared pair, one raised while disabled, two answered by `B`
    // alone, and this one. The input is still held up, so an unmasked line would go on counting.
    CHECK_EQ(kstat.interrupts[line], 5);
    simulator("irq 20 off");
}

void check_interrupt_order()
{
    constexpr unsigned lines[] = {7, 4, 12, 23, 24, 39};
    for (unsigned device = 0; unsigned line : lines)
        CHECK_EQ(attach(line, irq_flag::fast, device++), 0);
    CHECK_EQ(after_raising("irq 39 once; irq 24 once; irq 23 once; irq 12 once; irq 4 once;"
                           "irq 7 once"),
             "abcdef");

    u32 spurious = spurious_irq_count;
    CHECK_EQ(after_raising("irq 2 once"), "");
    CHECK_EQ(spurious_irq_count, spurious + 1);

    for (unsigned device = 0; unsigned line : lines)
        free_irq(line, &devices[device++]);
}

void check_dma()
{
    auto* uncached = pointer_to<volatile u8>(uncached_address(address_of(target)));
    for (size_t size : {size_t{40}, size_t{64 * KB}}) {
        reset_buffers();
        // Bytes 5 and 44 are the two ends of the 40-byte range, which begins and ends inside cache
        // lines. The value is 40 for that size and 1 for 64 KB, as 65536 = 257 * 255 + 1.
        target[5] = target[44] = size % 255;
        dma_cache_wback_inv(address_of(target + 5), size);
        CHECK_EQ(uncached[5] + uncached[44], size % 255 * 2);

        dma_cache_inv(address_of(target + 5), size);
        uncached[44] = 1;
        CHECK_EQ(target[44], 1);
    }
}

void print_reports()
{
    show_memory_report();
    CHECK_EQ(probe_irq_off(probe_irq_on()), 0);
    free_irq(IRQ_COUNT, nullptr);
}

void check_corrupt_directory()
{
    // A table pointer that no directory could rightly hold: the allocation fails, but it leaves a
    // usable table in the slot, so later walks do not follow the bad pointer.
    directory_slot slot{pointer_to<page_table>(4)};
    CHECK_EQ(pte_alloc(slot, 0), nullptr);
    CHECK(!slot.bad() && slot.entry_for(0).present());

    long waiting = pgtable_quicklist_count;
    page_table_free(*slot.table);
    CHECK_EQ(pgtable_quicklist_count, waiting);
}

// The running space must never share an identifier with another, whoever uses them up.
void check_identifier_rollover()
{
    constexpr u32 identifiers = 256;
    mm_struct other;
    other.context = 1;
    interrupt_guard masked;
    for (u32 round = 0; round < 2 * identifiers; ++round) {
        tlb_invalidate_mm(other);
        // Only the low eight bits are compared: contexts 0x105 and 0x205 differ by 256 and would
        // clash. The first failure ends the loop, which could otherwise report up to 512.
        if (!CHECK((other.context - current->mm->context) % identifiers != 0))
            return;
    }
}

// The clock chip counts from reset, the wall clock from a fixed moment shortly after.
void check_clock_chip()
{
    constexpr long seconds_at_boot = -94'504'500, minute = 60;
    // Seconds come from register 0 and minutes from 2. Hours are left out, so the sum fits only
    // the first hour after reset.
    long since_reset = clock_chip->read(0) + minute * clock_chip->read(2);
    CHECK_RANGE(since_reset - (current_second() - seconds_at_boot), 0, 1);
}

void jump_to(address_t address)
{
    asm volatile("jr %0" : : "r"(address));
}

} // namespace

long run_check(kernel_check check, user_ptr<u8> hole)
{
    using enum kernel_check;
    // clang-format off
    switch (check) {
    case copies: check_copies(); break;
    case faulting_copies: check_faulting_copies(hole.address()); break;
    case strings: check_strings(hole.address()); break;
    case checksums: check_checksums(hole.address()); break;
    case arithmetic: check_arithmetic(); break;
    case interrupt_lines: check_interrupt_lines(); break;
    case interrupt_order: check_interrupt_order(); break;
    case dma: check_dma(); break;
    case reports: print_reports(); break;
    case corrupt_directory: check_corrupt_directory(); break;
    case identifier_rollover: check_identifier_rollover(); break;
    case clock_chip: check_clock_chip(); break;
    case wild_jump: jump_to(VMALLOC_END); break;
    // MIPS instructions lie on multiples of four, so two bytes into a function is an address that
    // cannot be fetched from.
    case odd_jump: jump_to(address_of(check_dma) + 2); break;
    case trap: __builtin_trap();
    // The oops comes with the semaphore still held, so whatever handles it meets a lock that its
    // own task has taken.
    case fault_under_semaphore: sem_down(current->mm->mmap_sem); force_oops();
    }
    // clang-format on
    return 0;
}
