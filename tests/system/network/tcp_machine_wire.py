#!/usr/bin/env python3
# Judges the 4 MB transfer of tcp_machine_stack from its capture, as the wire shows it and however
# fast the build machine answered: each way, every segment carries the bytes that were sent at its
# place, so a segment sent again carries what it did the first time; together they cover the
# whole transfer without a hole and nothing beyond it; the FIN comes right after the last byte,
# and the receiver acknowledges all of it. tools/check-capture judges the checksums.
import subprocess
import sys

from tcp_machine_peer import GUEST, MACHINE, TOTAL, TRANSFER_PORT, pattern

SEQUENCE_SPACE = 1 << 32
FIELDS = ["ip.src", "tcp.srcport", "tcp.dstport", "tcp.seq_raw", "tcp.ack_raw", "tcp.flags.syn",
          "tcp.flags.fin", "tcp.flags.ack", "tcp.payload"]


def fail(why):
    print("tcp_machine_wire:", why, file=sys.stderr)
    sys.exit(1)


def segments(capture):
    """The transfer connection's segments: (sender, seq, ack, syn, fin, has_ack, payload)."""
    output = subprocess.run(
        ["tshark", "-n", "-r", capture, "-Y", "tcp.port == %d" % TRANSFER_PORT, "-T", "fields",
         "-E", "separator=\t"] + sum((["-e", field] for field in FIELDS), []),
        capture_output=True, text=True, check=True).stdout
    for line in output.splitlines():
        source, _, _, seq, ack, syn, fin, has_ack, payload = (line.split("\t") + [""] * 9)[:9]
        yield (source, int(seq), int(ack or 0), syn in ("1", "True"), fin in ("1", "True"),
               has_ack in ("1", "True"), bytes.fromhex(payload.replace(":", "")))


class Direction:
    def __init__(self, name, expected):
        self.name = name
        self.expected = expected
        self.start = None  # the sequence number of the first byte
        self.carried = []  # (offset, length) of each segment's bytes
        self.fin_at = None
        self.acknowledged = 0

    def offset(self, seq):
        return (seq - self.start) % SEQUENCE_SPACE

    def take(self, seq, syn, fin, payload):
        if syn:
            self.start = (seq + 1) % SEQUENCE_SPACE
            return
        if self.start is None:
            fail("%s: data before the SYN" % self.name)
        at = self.offset(seq)
        # A segment sent again must carry what the first did: the bytes that were sent there.
        if payload != self.expected[at:at + len(payload)]:
            again = any(start < at + len(payload) and at < start + length
                        for start, length in self.carried)
            fail("%s: %s at %d carries other bytes than were sent there" %
                 (self.name, "a resend" if again else "a segment", at))
        if payload:
            self.carried.append((at, len(payload)))
        if fin:
            end = at + len(payload)
            if self.fin_at is not None and self.fin_at != end:
                fail("%s: FINs at %d and %d" % (self.name, self.fin_at, end))
            self.fin_at = end

    def acknowledge(self, ack):
        if self.start is not None:
            self.acknowledged = max(self.acknowledged, self.offset(ack))

    def judge(self):
        if self.start is None:
            fail("%s: no SYN" % self.name)
        reached = 0
        for start, length in sorted(self.carried):
            if start > reached:
                fail("%s: the bytes from %d to %d never crossed" % (self.name, reached, start))
            reached = max(reached, start + length)
        if reached != len(self.expected):
            fail("%s: %d bytes crossed, not %d" % (self.name, reached, len(self.expected)))
        if self.fin_at != len(self.expected):
            fail("%s: the FIN is at %s, not after the last byte" % (self.name, self.fin_at))
        # The FIN takes a sequence number of its own.
        if self.acknowledged != len(self.expected) + 1:
            fail("%s: acknowledged to %d of %d" % (self.name, self.acknowledged, len(self.expected)))


def main():
    directions = {GUEST: Direction("guest to machine", pattern(TOTAL, 1)),
                  MACHINE: Direction("machine to guest", pattern(TOTAL, 2))}
    other = {GUEST: MACHINE, MACHINE: GUEST}
    for source, seq, ack, syn, fin, has_ack, payload in segments(sys.argv[1]):
        if source not in directions:
            fail("a segment from %s" % source)
        if syn and source == GUEST and not has_ack:
            # The guest tries again until the machine listens; only its last try counts.
            directions = {GUEST: Direction("guest to machine", directions[GUEST].expected),
                          MACHINE: Direction("machine to guest", directions[MACHINE].expected)}
        directions[source].take(seq, syn, fin, payload)
        if has_ack:
            directions[other[source]].acknowledge(ack)
    for direction in directions.values():
        direction.judge()


main()
