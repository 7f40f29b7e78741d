// The lock daemon: one kernel thread that serves the lock manager's program over UDP and TCP,
// started by its first user and stopped by its last. For its first ten seconds the server is in its
// grace period, in which only reclaims are served.
//
// `lockd_up` and `lockd_down` sleep and are serialised by `daemon_sem`; the daemon's pid and the
// count of users change only there, or in the daemon as it ends.

#include "netfs/lockd/daemon.h"
#include "abi/errno.h"
#include "core/printk.h"
#include "core/process.h"
#include "core/scheduler.h"
#include "core/semaphore.h"
#include "core/signal.h"
#include "core/task.h"
#include "core/timer.h"
#include "cpu_board/interrupts.h"
#include "debug.h"
#include "lib/string.h"
#include "netfs/lockd/host.h"
#include "netfs/lockd/server.h"
#include "netfs/rpc/sched.h"
#include "netfs/rpc/svc.h"
#include "vfs/descriptors.h"

u32 nlmsvc_grace_period;
u32 nlm_timeout = NLM_DEFAULT_TIMEOUT_SECONDS;

namespace {

constexpr u32 GRACE_TICKS = 10 * HZ;
constexpr long EXIT_WAIT_TICKS = HZ;

int daemon_users;
pid_t daemon_pid;
constinit counting_sem daemon_sem;
counting_sem daemon_started{.count = 0};
wait_head daemon_exited;
svc_service* daemon_service; // while a daemon serves
bool warned_makesock;
bool warned_not_running;

// Until the grace period ends the daemon wakes for it; then for its blocked locks.
long receive_timeout()
{
    if (nlmsvc_grace_period && time_reached(nlmsvc_grace_period))
        nlmsvc_grace_period = 0;
    if (nlmsvc_grace_period)
        return static_cast<long>(nlmsvc_grace_period - jiffies);
    return nlmsvc_retry_blocked();
}

void serve(svc_request& request)
{
    request.client = nullptr;
    nlmsvc_binding* exports = nlmsvc_ops;
    if (exports) {
        exports->lock_exports();
        request.client = exports->find_client(request.peer);
    }
    svc_process(*request.service, request);
    if (exports)
        exports->unlock_exports();
    if (nlm_tracing(nlm_debug_bit::service))
        printk("lockd: served %s from %08lx:%d\n", nlm_procedure_name(request.procedure_number),
               static_cast<unsigned long>(request.peer.address.host()), request.peer.port.host());
}

// A kill is taken as a request to look again at whether the daemon is still wanted.
void forget_signals()
{
    flush_signals(*current);
    interrupt_guard masked;
    recalc_sigpending(*current);
}

void start_serving(svc_request& request)
{
    daemon_pid = current->pid;
    daemon_service = request.service;
    sem_up(daemon_started);
    nlm_become_daemon("lockd");
    rpciod_up();
    if (nlm_tracing(nlm_debug_bit::service))
        printk("NFS locking service started.\n");

    if (!nlm_timeout)
        nlm_timeout = NLM_DEFAULT_TIMEOUT_SECONDS;
    nlmsvc_timeout = nlm_timeout * HZ;
    nlmsvc_grace_period = jiffies + GRACE_TICKS;
    if (!nlmsvc_grace_period)
        nlmsvc_grace_period = 1; // 0 says there is none
}

// Until the last user has gone and a kill came, or another daemon has taken over.
void serve_while_wanted(svc_request& request, pid_t self)
{
    while ((daemon_users || !signal_pending()) && daemon_pid == self) {
        if (signal_pending())
            forget_signals();
        int error = svc_recv(*request.service, request, receive_timeout());
        if (error == -EAGAIN)
            continue;
        if (error < 0) {
            // What one peer sent wrong, or its reset, ends only its connection: the others
            // are still served.
            if (error != -EINTR && nlm_tracing(nlm_debug_bit::service))
                printk("lockd: receive error %d, serving on\n", error);
            continue;
        }
        serve(request);
    }
}

void stop_serving(svc_request& request, pid_t self)
{
    if (!daemon_pid || daemon_pid == self) {
        daemon_service = nullptr;
        nlm_shutdown_hosts();
        // The shutdown sleeps; once `lockd_down` has given up on us, a new daemon may have
        // started meanwhile, and the pid is its own.
        if (daemon_pid == self)
            daemon_pid = 0;
    } else {
        printk("<7>lockd: new process, skipping host shutdown\n");
    }
    wake_sleepers(daemon_exited);
    // The kill that ended the loop must not cut short the unregistration as the service goes.
    forget_signals();
    svc_exit_thread(request);
    rpciod_down();
}

int lockd(void* argument)
{
    auto& request = *static_cast<svc_request*>(argument);
    pid_t self = current->pid;
    start_serving(request);
    serve_while_wanted(request, self);
    stop_serving(request, self);
    return 0;
}

} // namespace

void nlm_become_daemon(std::string_view name)
{
    exit_files(*current);
    exit_mm(*current);
    set_blocked_signals(~signal_set::of(SIGKILL));
    enable_interrupts();
    current->session = current->pgrp = 1;
    copy_string(current->comm, name);
}

void nlmsvc_wake_daemon()
{
    if (daemon_service)
        svc_wake_up(*daemon_service);
}

int lockd_up()
{
    semaphore_guard serialised{daemon_sem};
    ++daemon_users;
    if (daemon_pid)
        return 0;
    if (daemon_users > 1)
        printk("<4>lockd_up: no pid, %d users??\n", daemon_users);

    svc_service* service = svc_create(nlmsvc_program, SVC_DEFAULT_BUFFER, NLMSVC_ARGUMENT_SIZE);
    if (!service) {
        printk("<4>lockd_up: create service failed\n");
        return -ENOMEM;
    }
    int error = svc_makesock(*service, IPPROTO_UDP, 0);
    if (error >= 0)
        error = svc_makesock(*service, IPPROTO_TCP, 0);
    if (error < 0) {
        if (!warned_makesock)
            printk("<4>lockd_up: makesock failed, error=%d\n", error);
        warned_makesock = true;
        svc_destroy(*service);
        return error;
    }
    warned_makesock = false;
    error = svc_create_thread(lockd, *service);
    if (error < 0) {
        printk("<4>lockd_up: create thread failed, error=%d\n", error);
    } else {
        sem_down(daemon_started);
        warned_not_running = false;
    }
    svc_destroy(*service);
    return error < 0 ? error : 0;
}

void lockd_down()
{
    semaphore_guard serialised{daemon_sem};
    if (daemon_users) {
        if (--daemon_users)
            return;
    } else {
        printk("<4>lockd_down: no users! pid=%d\n", daemon_pid);
    }
    if (!daemon_pid) {
        if (!warned_not_running)
            printk("<4>lockd_down: no lockd running.\n");
        warned_not_running = true;
        return;
    }
    if (task_record* daemon = find_task_by_pid(daemon_pid))
        send_sig(SIGKILL, *daemon, sent_by::kernel);

    // The caller's own signals must not cut this wait short; they are looked at again after it.
    {
        interrupt_guard masked;
        current->sigpending = 0;
    }
    if (daemon_pid)
        interruptible_sleep_on_timeout(daemon_exited, EXIT_WAIT_TICKS);
    {
        interrupt_guard masked;
        recalc_sigpending(*current);
    }
    if (daemon_pid) {
        printk("<4>lockd_down: lockd failed to exit, clearing pid\n");
        daemon_pid = 0;
    }
}
