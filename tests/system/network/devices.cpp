// The network devices: lo and its reports, and the device layer tried by a module.
// @cmdline ether=5,0x300,lo
// @module net_devices
// @seconds 60

#include "support/harness.h"

#include <string>
#include <string_view>

namespace {

// Compares the device reports under /proc/net with exact text, before and after a module exercises
// the device layer. The order of the tests matters: the first expects untouched counters, the
// second loads the module and so changes them, and the last reads parameters that exist only once
// the module is loaded.
constexpr std::string_view DEV_HEADER =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// Only the bytes that a read returned are appended, so short reads are fine. A failed open or read
// ends the loop, and shows up as missing text in the caller's comparison.
std::string read_in_pieces(const char* path, size_t piece_size)
{
    descriptor file{sys::open(path, O_RDONLY)};
    std::string text, piece(piece_size, '\0');
    for (long count; (count = sys::read(file, piece.data(), piece_size)) > 0;)
        text.append(piece, 0, count);
    return text;
}

} // namespace

TEST_CASE(only_lo_is_left_after_the_probes)
{
    std::string text{file_text("/proc/net/dev")};
    // Comparing the whole text, not searching in it, is what shows that no device besides lo is
    // listed.
    CHECK_EQ(text,
             std::string{DEV_HEADER} +
                 std::string{
                     "    lo:       0       0    0    0    0     0          0         0        0 "
                     "      0    0    0    0     0       0          0\n"});
    CHECK_EQ(file_text("/proc/net/dev_stat"), "00000000 00000000 00000000 00000000 00000000\n");
    CHECK_EQ(file_text("/proc/net/dev_mcast"), "");
}

TEST_CASE_IN_INIT(the_device_layer_holds)
{
    // Cleared first, so that the messages found below come from this load and not from earlier
    // activity.
    clear_kernel_log();
    CHECK_EQ(load_module("net_devices"), 0);
    std::string_view log = kernel_log();
    CHECK_CONTAINS(log, "<4>dev_remove_pack: ");
    CHECK_CONTAINS(log, "<6>device lo entered promiscuous mode\n");
    CHECK_CONTAINS(log, "<6>device lo left promiscuous mode\n");
    CHECK_CONTAINS(log, "<7>Dead loop on virtual device loop0, fix it urgently!\n");

    std::string text{file_text("/proc/net/dev")};
    // Loopback hands what it sends back to itself, so the 228 bytes in 2 packets appear on both
    // the receiving and the sending side.
    CHECK_CONTAINS(text,
                   "    lo:     228       2    0    0    0     0          0         0      228 "
                   "      2    0    0    0     0       0          0\n");
    CHECK_CONTAINS(text, "   qd0: No statistics available.\n");
    CHECK_CONTAINS(file_text("/proc/net/dev_stat"), "00000002 00000000");
    CHECK_EQ(file_text("/proc/net/dev_mcast"), "2    qd0             1     0     01005e000001\n");

    // Small reads make the report resume at offsets inside a line; with pieces of 1 byte, at every
    // offset. No byte may be lost or repeated between reads.
    for (size_t piece : {1, 100, 128})
        CHECK_EQ(read_in_pieces("/proc/net/dev", piece), text, "in pieces of %zu", piece);
}

// The parameters of the module's table, as the administrator sees them.
TEST_CASE(neighbour_parameters_show_in_sysctl)
{
    constexpr struct {
        const char* name;
        const char* value;
    } rows[] = {{"retrans_time", "100\n"},
                {"base_reachable_time", "30\n"},
                {"unres_qlen", "3\n"},
                {"gc_interval", "30\n"},
                {"gc_thresh3", "1024\n"}};
    for (auto [name, value] : rows) {
        // The module's table has its own directory, neigh_test, apart from the one for IPv4.
        std::string path = std::string{"/proc/sys/net/neigh_test/neigh/default/"} + name;
        CHECK_EQ(file_text(path.c_str()), value, "%s", name);
    }
}
