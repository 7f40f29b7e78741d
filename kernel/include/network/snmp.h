// The counters of the IPv4 stack, as "snmp" and "netstat" under /proc/net show them. Each Part
// that owns an event increments its counter, in the bottom half or with interrupts masked.
#pragma once

#include "lib/types.h"

// Values of `ip_statistics::Forwarding`.
namespace ip_forwarding_state {
constexpr u32 forwarding = 1;
constexpr u32 not_forwarding = 2;
} // namespace ip_forwarding_state

// NOLINTBEGIN(readability-identifier-naming): the fields are named as the report shows them.
struct ip_statistics_record {
    u32 Forwarding;
    u32 DefaultTTL;
    u32 InReceives;
    u32 InHdrErrors;
    u32 InAddrErrors;
    u32 ForwDatagrams;
    u32 InUnknownProtos;
    u32 InDiscards;
    u32 InDelivers;
    u32 OutRequests;
    u32 OutDiscards;
    u32 OutNoRoutes;
    u32 ReasmTimeout;
    u32 ReasmReqds;
    u32 ReasmOKs;
    u32 ReasmFails;
    u32 FragOKs;
    u32 FragFails;
    u32 FragCreates;
};
static_assert(sizeof(ip_statistics_record) == 19 * sizeof(u32));

struct icmp_counters_record {
    u32 InMsgs;
    u32 InErrors;
    u32 InDestUnreachs;
    u32 InTimeExcds;
    u32 InParmProbs;
    u32 InSrcQuenchs;
    u32 InRedirects;
    u32 InEchos;
    u32 InEchoReps;
    u32 InTimestamps;
    u32 InTimestampReps;
    u32 InAddrMasks;
    u32 InAddrMaskReps;
    u32 OutMsgs;
    u32 OutErrors;
    u32 OutDestUnreachs;
    u32 OutTimeExcds;
    u32 OutParmProbs;
    u32 OutSrcQuenchs;
    u32 OutRedirects;
    u32 OutEchos;
    u32 OutEchoReps;
    u32 OutTimestamps;
    u32 OutTimestampReps;
    u32 OutAddrMasks;
    u32 OutAddrMaskReps;
};
static_assert(sizeof(icmp_counters_record) == 26 * sizeof(u32));

struct tcp_counters_record {
    u32 RtoAlgorithm;
    u32 RtoMin;
    u32 RtoMax;
    u32 MaxConn;
    u32 ActiveOpens;
    u32 PassiveOpens;
    u32 AttemptFails;
    u32 EstabResets;
    u32 CurrEstab;
    u32 InSegs;
    u32 OutSegs;
    u32 RetransSegs;
    u32 InErrs;
    u32 OutRsts;
};
static_assert(sizeof(tcp_counters_record) == 14 * sizeof(u32));

struct udp_counters_record {
    u32 InDatagrams;
    u32 NoPorts;
    u32 InErrors;
    u32 OutDatagrams;
};
static_assert(sizeof(udp_counters_record) == 4 * sizeof(u32));

struct tcp_ext_counters_record {
    u32 SyncookiesSent;
    u32 SyncookiesRecv;
    u32 SyncookiesFailed;
    u32 EmbryonicRsts;
    u32 PruneCalled;
    u32 RcvPruned;
    u32 OfoPruned;
    u32 OutOfWindowIcmps;
    u32 LockDroppedIcmps;
};
static_assert(sizeof(tcp_ext_counters_record) == 9 * sizeof(u32));
// NOLINTEND(readability-identifier-naming)

extern ip_statistics_record ip_statistics;
extern icmp_counters_record icmp_counters;
extern tcp_counters_record tcp_counters;
extern udp_counters_record udp_counters;
extern tcp_ext_counters_record tcp_ext_counters;

class proc_read;

// The readers of "snmp" and "netstat".
int snmp_proc_read(proc_read& read);
int netstat_proc_read(proc_read& read);
