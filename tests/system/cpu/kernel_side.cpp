// The processor's and the board's services to the rest of the kernel, and the report of its faults.
// @builtin cpu_checks --wrap=_Z19sys_port_permissionjji
// @module null_store
// @allow Oops
// @seconds 60
// @skip gxemul the module raises interrupts through the simulator

#include "kernel_side.h"

#include "support/harness.h"

namespace {

// The check's number and the pointer travel as arguments of the port permission call, whose kernel
// function the --wrap directive above replaces. The log is emptied first, so what a case then
// looks for in it was not left by an earlier one.
void run_in_kernel(kernel_check check)
{
    constexpr size_t page = 4096;
    // The second of the two pages is given back, so end is the first address of the hole: the byte
    // at end - 1 can be written, and an access at end faults.
    char* end = map_anonymous(2 * page) + page;
    sys::munmap(end, page);
    clear_kernel_log();
    CHECK_EQ(system_call(SYS_port_permission, check, end), 0);
}

} // namespace

// The name is also the enumerator, so a case has to be spelt as in kernel_check.
#define KERNEL_CASE(name)                                                                          \
    TEST_CASE(name)                                                                                \
    {                                                                                              \
        run_in_kernel(kernel_check::name);                                                         \
    }

KERNEL_CASE(copies)
KERNEL_CASE(faulting_copies)
KERNEL_CASE(strings)
KERNEL_CASE(checksums)
KERNEL_CASE(arithmetic)
KERNEL_CASE(interrupt_lines)
KERNEL_CASE(interrupt_order)
KERNEL_CASE(dma)
KERNEL_CASE(identifier_rollover)

TEST_CASE(clock_chip)
{
    sleep_ms(5000); // so that both halves of the counter count
    run_in_kernel(kernel_check::clock_chip);
}

TEST_CASE(reports)
{
    run_in_kernel(kernel_check::reports);
    for (const char* line : {"Mem-info:", "Free swap:            0kB", "8191 pages of RAM",
                             "pages in page table cache", "(probe_irq_on)", "(probe_irq_off)",
                             "Error - trying to free invalid IRQ 40"})
        CHECK_CONTAINS(kernel_log(), line);
}

TEST_CASE(corrupt_directory)
{
    run_in_kernel(kernel_check::corrupt_directory);
    CHECK_CONTAINS(kernel_log(), "Bad pmd in pte_alloc: 00000004");
}

TEST_CASE(a_modules_null_store_ends_its_task_with_the_full_report)
{
    clear_kernel_log();
    CHECK_EQ(load_module("null_store"), SIGSEGV);

    // Each part is looked for from the place of the one before, so their order counts too. A
    // missing part has to end the case, as remove_prefix(npos) would be undefined.
    std::string_view rest = kernel_log();
    for (std::string_view part :
         {"Unable to handle kernel paging request at virtual address 00000000, epc == c0",
          "Oops: 0001\n", "$0 : 00000000 ", "$24: ", "$28: ", "epc   : c0", "Process insmod (pid: ",
          "Stack: ", "Call Trace:", " [<c0", " [<80", "Code: ", "<ac000000>"}) {
        if (!CHECK_CONTAINS(rest, part))
            return;
        rest.remove_prefix(rest.find(part));
    }
}

TEST_CASE(no_fault_of_the_kernels_repeats_or_hangs)
{
    const struct {
        kernel_check fault;
        const char* report;
    } rows[] = {
        {kernel_check::wild_jump, "<00000000>"},
        {kernel_check::odd_jump, "Unexpected jump in the kernel"},
        {kernel_check::trap, "Unexpected trap in the kernel"},
        {kernel_check::fault_under_semaphore, "Oops: 0001"},
    };
    for (auto [fault, report] : rows) {
        // The fault kills the task that makes it, so a child makes it and the loop lives on to the
        // next row.
        CHECK_EQ(in_child([&] { run_in_kernel(fault); }), SIGSEGV, "%s", report);
        CHECK_CONTAINS(kernel_log(), report);
    }
}
