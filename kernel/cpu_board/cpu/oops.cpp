// The report of a fault that the kernel itself has made. It trusts nothing that the frame points
// at.

#include "core/bottom_half.h"
#include "core/console.h"
#include "core/printk.h"
#include "core/process.h"
#include "cpu_board/page.h"
#include "faults.h"
#include "memory/address_space.h"

#include <array>

namespace {

constexpr int SHOW_EVERY_LEVEL = 15;
constexpr unsigned MAX_WORDS_SHOWN = 41;
constexpr size_t MODULE_AREA_SIZE = 8 * MB;

// 0 for a word that cannot be read. With bottom halves held off no page is faulted in for it.
u32 peek(address_t address)
{
    bottom_half_guard no_sleeping;
    u32 word;
    return is_aligned(address, sizeof word) && try_load(word, address) ? word : 0;
}

bool is_code_address(address_t address)
{
    return (address >= address_of(__text_start) && address < address_of(__text_end)) ||
           address - VMALLOC_START < MODULE_AREA_SIZE;
}

// Offers `show` the words up to the end of the stack pointer's page, and how many it has shown.
template <typename Show>
void scan_stack(address_t stack, Show show)
{
    unsigned shown = 0;
    for (stack = align_down(stack, sizeof(u32)); offset_in_page(stack); stack += sizeof(u32)) {
        if (shown == MAX_WORDS_SHOWN) {
            printk(" ...");
            return;
        }
        shown += show(peek(stack), shown);
    }
}

void print_stack(address_t stack)
{
    constexpr unsigned words_per_line = 8;
    printk("Stack:");
    scan_stack(stack, [](u32 word, unsigned shown) {
        printk(" %08x", word);
        if ((shown + 1) % words_per_line == 0)
            printk("\n      ");
        return true;
    });
}

void print_call_trace(address_t stack)
{
    printk("\nCall Trace:");
    scan_stack(stack, [](u32 word, unsigned) {
        if (is_code_address(word))
            printk(" [<%08x>]", word);
        return is_code_address(word);
    });
}

constexpr size_t WORDS_BEFORE_EPC = 3;
using code_window = std::array<u32, 9>;

code_window read_code(address_t epc)
{
    code_window words;
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = peek(epc + (i - WORDS_BEFORE_EPC) * sizeof(instruction));
    return words;
}

void print_code(const code_window& words)
{
    printk("\nCode:");
    for (size_t i = 0; i < words.size(); ++i) {
        bool at_epc = i == WORDS_BEFORE_EPC;
        printk("%c%08x%c", at_epc ? '<' : ' ', words[i], at_epc ? '>' : ' ');
    }
    printk("\n");
}

} // namespace

void print_registers(const entry_frame& frame)
{
    constexpr unsigned per_line = 4;
    for (unsigned first = 0; first < reg::count; first += per_line) {
        printk("$%-2u:", first);
        for (unsigned number = first; number < first + per_line; ++number)
            if (number != reg::k0 && number != reg::k1)
                printk(" %08x", number == reg::zero ? 0 : frame.regs[number]);
        printk("\n");
    }
    printk("epc   : %08lx\nStatus: %08x\nCause : %08x\n", frame.epc, frame.status, frame.cause);
}

[[gnu::noinline]] void die(const char* message, const entry_frame& frame, u32 error)
{
    if (frame.from_user())
        return;

    // First, because each word that faults logs a line of its own.
    code_window code = read_code(frame.epc);

    log_levels.console_level = SHOW_EVERY_LEVEL;
    printk("%s: %04x\n", message, static_cast<u16>(error));
    print_registers(frame);
    printk("Process %s (pid: %d, stackpage=%08lx)\n", current->comm, current->pid,
           address_of(current));
    print_stack(frame.regs[reg::sp]);
    print_call_trace(frame.regs[reg::sp]);
    print_code(code);
    task_exit(SIGSEGV);
}

void die_if_kernel(const char* what, const entry_frame& frame)
{
    if (frame.from_user())
        return;
    printk("<1>Unexpected %s in the kernel, epc == %08lx, ra == %08x\n", what, frame.epc,
           frame.regs[reg::ra]);
    die("Oops", frame, 0);
}

void force_oops()
{
    // The store gives the report of a bad kernel access. Where the program has a page at address 0
    // it would go through and change the program's data: the trap reports alone then.
    const mm_struct* mm = current->mm;
    const vm_area_struct* lowest = mm ? mm->areas.front() : nullptr;
    if (!lowest || lowest->start != 0)
        asm volatile("sw $0, 0($0)");
    __builtin_trap();
}
