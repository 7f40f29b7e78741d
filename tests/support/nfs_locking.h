// What the tests of locks on NFS files share: a mount of the test server with its lock manager,
// the requests of a locking program, the server's log and the status monitor's notices.
#pragma once

#include "support/nfs_peer.h"

#include <string>

namespace nfs_locking {

using namespace nfs_test;

inline constexpr const char* MOUNT_POINT = "/mnt/nfs";
inline constexpr const char* FILE_PATH = "/mnt/nfs/locked";
inline constexpr u32 LOCK_PROGRAM = 100021;
inline constexpr u32 MONITOR_PROGRAM = 100024;
inline constexpr u32 REBOOT_NOTICE = 24;
inline constexpr u16 RESERVED_PORT = 900;
inline constexpr int LOG_WAIT_MS = 40000; // a grant wait ends only after 30 s
inline constexpr size_t PRIVATE_DATA_SIZE = 16;

inline lock_record range(u16 type, s32 start, s32 length)
{
    return {.type = type,
            .whence = SEEK_SET,
            .start = start,
            .length = length,
            .system_id = 0,
            .pid = 0,
            .reserved = {}};
}

inline long set_lock(int file, unsigned command, u16 type, s32 start, s32 length)
{
    lock_record record = range(type, start, length);
    return sys::fcntl(file, command, &record);
}

inline size_t occurrences(std::string_view text, std::string_view part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != text.npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Waits until the server's log, from `start`, holds `part` `count` times.
inline bool log_shows(size_t start, std::string_view part, size_t count = 1)
{
    for (int waited = 0; waited < LOG_WAIT_MS; waited += 50) {
        if (occurrences(log_after(start), part) >= count)
            return true;
        sleep_ms(50);
    }
    return false;
}

inline u16 daemon_port()
{
    peer portmapper(false, INADDR_LOOPBACK, portmap::port);
    return u16(portmapper
                   .call(portmap::program, portmap::version, portmap::getport,
                         mapping_of(LOCK_PROGRAM, 1, IPPROTO_UDP, 0))
                   .word());
}

// The status monitor's word that the server at 127.0.0.2 has restarted with `state`, with the
// first `private_size` bytes of the private data that SM_MON gave; the accept status.
inline long send_reboot_notice(u16 from_port, u32 state, size_t private_size = PRIVATE_DATA_SIZE)
{
    peer monitor(false, INADDR_LOOPBACK, daemon_port(), true, from_port);
    long accept = -1;
    monitor.call(
        LOCK_PROGRAM, 1, REBOOT_NOTICE,
        [state, private_size](xdr_writer& out) {
            out.string("127.0.0.2");
            out.word(state);
            const u8 private_data[PRIVATE_DATA_SIZE] = {127, 0, 0, 2};
            out.fixed({private_data, private_size});
        },
        &accept);
    return accept;
}

inline std::string owner_of(pid_t pid)
{
    return std::string(formatted("owner=%d@(none) svid=%d ", pid, pid));
}

inline int opened_file()
{
    int file = int(sys::open(FILE_PATH, O_RDWR | O_CREAT, 0644));
    REQUIRE(file >= 0, "open: %d", file);
    return file;
}

// Waits until version 1 of `program` is registered over UDP with the portmapper at
// `portmapper_address`.
inline void wait_until_registered(be32 portmapper_address, u32 program)
{
    peer portmapper(false, portmapper_address, portmap::port);
    for (unsigned waited = 0; waited < STARTUP_MS; waited += 100) {
        if (portmapper
                .call(portmap::program, portmap::version, portmap::getport,
                      mapping_of(program, 1, IPPROTO_UDP, 0))
                .word())
            return;
        sleep_ms(100);
    }
    REQUIRE(false, "program %u is not registered", program);
}

// Starts the status monitor of the root image, and waits until it has registered.
inline void start_status_monitor()
{
    spawn([] { run_program({"/sbin/statd"}); });
    wait_until_registered(INADDR_LOOPBACK, MONITOR_PROGRAM);
}

} // namespace nfs_locking
