# tools/check-capture: a TCP segment whose checksum is wrong is a fault; one that carries 0xffff
# where 0x0000 is due, the same number in one's complement, is not.
set -euo pipefail
source "$(dirname "$0")/../../tools/common.sh"
make_scratch
cd "$scratch"

# Writes a capture of one Ethernet frame holding a TCP segment from 10.9.0.1 to 10.9.0.2, with
# payload bytes chosen so that the right checksum is 0x0000; the checksum field is $2 (or right).
segment() {
    python3 - "$1" "$2" <<'PYTHON'
import struct, sys

def total(data):
    data += b"\0" * (len(data) % 2)
    value = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while value > 0xFFFF:
        value = (value & 0xFFFF) + (value >> 16)
    return value

source, destination = bytes([10, 9, 0, 1]), bytes([10, 9, 0, 2])
payload = bytearray(b"checksums\0\0\0")
header = bytearray(struct.pack("!HHIIBBHHH", 41000, 1024, 1, 1, 0x50, 0x18, 8192, 0, 0))
pseudo = source + destination + struct.pack("!BBH", 0, 6, len(header) + len(payload))
# Make the sum 0xffff, so that the right checksum is its complement, 0x0000.
short = 0xFFFF - total(pseudo + header + payload)
payload[-2:] = struct.pack("!H", short)
assert total(pseudo + header + payload) == 0xFFFF
field = {"right": 0x0000, "ffff": 0xFFFF, "wrong": 0x1234}[sys.argv[2]]
header[16:18] = struct.pack("!H", field)
ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(header) + len(payload), 1, 0, 64, 6,
                           0, source, destination))
ip[10:12] = struct.pack("!H", 0xFFFF - total(bytes(ip)))
frame = bytes(6) + bytes([2, 0, 0, 0, 0, 1]) + b"\x08\x00" + bytes(ip) + bytes(header) + payload
with open(sys.argv[1], "wb") as out:
    out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    out.write(struct.pack("<IIII", 0, 0, len(frame), len(frame)) + frame)
PYTHON
}

for kind in right ffff; do
    segment "$kind.pcap" $kind
    "$top/tools/check-capture" "$kind.pcap" 1 || die "a checksum field of $kind was refused"
done
segment wrong.pcap wrong
! output=$("$top/tools/check-capture" wrong.pcap 1 2>&1) || die "a wrong checksum passed"
[[ $output == *"frames at fault"* ]] || die "a wrong checksum failed for another reason: $output"
