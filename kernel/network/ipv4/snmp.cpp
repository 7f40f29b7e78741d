// The counters of the IPv4 stack and the two /proc/net reports of them, "snmp" and "netstat".
// The counters are plain words; their owners change them in the bottom half or masked.

#include "network/snmp.h"
#include "filesystems/procfs.h"
#include "network/ip.h"

#include <span>

constinit ip_statistics_record ip_statistics = {
    .Forwarding = ip_forwarding_state::not_forwarding,
    .DefaultTTL = IP_DEFAULT_TTL,
};
constinit icmp_counters_record icmp_counters = {};
constinit tcp_counters_record tcp_counters = {};
constinit udp_counters_record udp_counters = {};
constinit tcp_ext_counters_record tcp_ext_counters = {};

namespace {

template <typename Record>
std::span<const u32> words_of(const Record& record)
{
    static_assert(sizeof(Record) % sizeof(u32) == 0);
    return {reinterpret_cast<const u32*>(&record), sizeof(Record) / sizeof(u32)};
}

// A line of names, then a line of the values in the same order, both led by the group's name.
template <typename Record>
void print_group(bounded_writer& page, const char* group, const char* names, const Record& record)
{
    page.print("%s: %s\n%s:", group, names, group);
    for (u32 value : words_of(record))
        page.print(" %u", value);
    page.put('\n');
}

} // namespace

int snmp_proc_read(proc_read& read)
{
    print_group(read.page, "Ip",
                "Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams "
                "InUnknownProtos InDiscards InDelivers OutRequests OutDiscards OutNoRoutes "
                "ReasmTimeout ReasmReqds ReasmOKs ReasmFails FragOKs FragFails FragCreates",
                ip_statistics);
    print_group(read.page, "Icmp",
                "InMsgs InErrors InDestUnreachs InTimeExcds InParmProbs InSrcQuenchs "
                "InRedirects InEchos InEchoReps InTimestamps InTimestampReps InAddrMasks "
                "InAddrMaskReps OutMsgs OutErrors OutDestUnreachs OutTimeExcds OutParmProbs "
                "OutSrcQuenchs OutRedirects OutEchos OutEchoReps OutTimestamps OutTimestampReps "
                "OutAddrMasks OutAddrMaskReps",
                icmp_counters);
    print_group(read.page, "Tcp",
                "RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails "
                "EstabResets CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts",
                tcp_counters);
    print_group(read.page, "Udp", "InDatagrams NoPorts InErrors OutDatagrams", udp_counters);
    return read.window();
}

int netstat_proc_read(proc_read& read)
{
    print_group(read.page, "TcpExt",
                "SyncookiesSent SyncookiesRecv SyncookiesFailed EmbryonicRsts PruneCalled "
                "RcvPruned OfoPruned OutOfWindowIcmps LockDroppedIcmps",
                tcp_ext_counters);
    return read.window();
}
