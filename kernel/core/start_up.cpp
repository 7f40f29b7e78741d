// Start-up: the order in which the subsystems come up, the first process, and the idle loop.
//
// The boot task does what needs no sleeping, starts the first process and becomes the idle task.
// The first process does the rest and then frees the boot code, so the routines in which the two
// are at that moment must not be `BOOT_CODE`.

#include "abi/fcntl.h"
#include "abi/mount.h"
#include "abi/syscall_numbers.h"
#include "boot_options.h"
#include "core/boot.h"
#include "core/delay.h"
#include "core/identity.h"
#include "core/ipc.h"
#include "core/module.h"
#include "core/printk.h"
#include "core/process.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "core/sysctl.h"
#include "cpu_board/board_devices.h"
#include "cpu_board/machine.h"
#include "cpu_board/thread.h"
#include "filesystems/block.h"
#include "filesystems/block_ramdisk.h"
#include "filesystems/procfs.h"
#include "memory/address_space.h"
#include "memory/page_cache.h"
#include "memory/reclaim.h"
#include "network/setup.h"
#include "terminals/setup.h"
#include "vfs/buffer.h"
#include "vfs/buffer_flush.h"
#include "vfs/descriptors.h"
#include "vfs/exec.h"
#include "vfs/mount.h"

int real_root_dev;
int kernel_errno;
unsigned profile_shift;
u32* profile_buffer;
size_t profile_length;

namespace {

constexpr const char* FIRST_PROGRAMS[] = {"/sbin/init", "/etc/init", "/bin/init", "/bin/sh"};

// What is free is handed out from the bottom, until the page allocator takes over the rest.
BOOT_DATA address_t boot_memory_start;
BOOT_DATA address_t boot_memory_end;

BOOT_CODE void reserve_profile_buffer()
{
    constexpr unsigned address_bits = 32;
    if (profile_shift >= address_bits)
        profile_shift = 0;
    if (!profile_shift)
        return;

    profile_length = static_cast<size_t>(__text_end - __text_start) >> profile_shift;
    profile_buffer = pointer_to<u32>(align_up(boot_memory_start, sizeof(u32)));
    boot_memory_start = address_of(profile_buffer + profile_length);
    memset(profile_buffer, 0, profile_length * sizeof(u32));
}

BOOT_CODE void check_carried_image()
{
    if (initrd_view.start && !initrd_view.below_start_ok && initrd_view.start < boot_memory_start) {
        printk("<2>initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", initrd_view.start,
               boot_memory_start);
        initrd_view.start = 0;
    }
}

// Interrupts are masked, and there is no allocator yet.
BOOT_CODE void start_machine()
{
    printk("%s", version_banner);
    boot_parameters boot = arch_setup();
    boot_memory_end = boot.memory_end;
    boot_memory_start = page_tables_setup(boot.memory_start, boot_memory_end);
    trap_setup();
    init_IRQ();
    scheduler_init();
    board_tick_init();

    parse_command_line(boot.command_line);
    boot_memory_start = early_tty_setup(boot_memory_start, boot_memory_end);
    module_symbols_init();
    reserve_profile_buffer();
    boot_memory_start = kmem_cache_boot_setup(boot_memory_start, boot_memory_end);
}

BOOT_CODE void start_allocators()
{
    check_carried_image();
    memory_init_finish(boot_memory_start, boot_memory_end);
    kmem_cache_sizes_init();

    proc_root_setup();
    uid_cache_init();
    files_cache_init();
    dentry_cache_boot_setup();
    vma_init();
    buffer_cache_boot_setup(boot_memory_end - boot_memory_start);
    page_hash_boot_setup(boot_memory_end - boot_memory_start);
    signal_init();
    inode_hash_boot_setup();
    filp_cache_boot_setup();
    ipc_init();
}

// The steps that may sleep.
BOOT_CODE void basic_setup()
{
    reaper_task = current;
    sysctl_proc_init();
    giuinfo_register();
    socket_layer_setup();

    kernel_thread(kflushd, nullptr, CLONE_KERNEL);
    kswapd_boot_setup();
    kernel_thread(kswapd, nullptr, CLONE_KERNEL);

    real_root_dev = ROOT_DEV;
    if (initrd_view.start && ramdisk_options.load_initrd)
        root_mount_flags &= ~MS_RDONLY;
    else
        ramdisk_options.load_initrd = false;

    start_devices();
    register_builtin_binfmts();
    register_builtin_filesystems();
    mount_root_at_boot();
}

bool issue_call(int number, address_t a = 0, address_t b = 0, address_t c = 0)
{
    long result = kernel_system_call(number, a, b, c);
    if (result < 0)
        kernel_errno = -result;
    return result >= 0;
}

// Returns only if the program cannot be run.
void execute(const char* path)
{
    issue_call(SYS_execve, address_of(path), address_of(init_argument_list.words),
               address_of(init_environment.words));
}

int init_process(void*)
{
    basic_setup();
    free_boot_memory();

    if (!issue_call(SYS_open, address_of("/dev/console"), O_RDWR))
        printk("Warning: unable to open an initial console.\n");
    issue_call(SYS_dup, 0);
    issue_call(SYS_dup, 0);

    if (init_program_path)
        execute(init_program_path);
    for (const char* path : FIRST_PROGRAMS)
        execute(path);
    panic("No init found.  Try passing init= option to kernel.");
}

[[noreturn]] void idle_loop()
{
    for (;;)
        issue_call(SYS_idle);
}

} // namespace

void kernel_start()
{
    start_machine();
    write_status(read_status() &
                 ~(status_bit::exception_level | status_bit::error_level | status_bit::mode));
    enable_interrupts();
    calibrate_delay_loop();
    start_allocators();
    check_wait_instruction();

    kernel_thread(init_process, nullptr, CLONE_KERNEL);
    current->need_resched = true;
    idle_loop();
}
