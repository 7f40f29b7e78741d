# partitions.sh FILE: a 4 MB disk with a file system in partition 1, and two logical partitions.
set -euo pipefail
disk=$1

put() { # OFFSET BYTES
    printf "$2" | dd of="$disk" bs=1 seek="$1" conv=notrunc status=none
}

word() {
    printf '\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) 0 0
}

entry() { # TABLE SLOT TYPE START COUNT
    put $(($1 * 512 + 446 + $2 * 16)) "$(word 0)$(word "$3")$(word "$4")$(word "$5")"
    put $(($1 * 512 + 510)) '\x55\xaa'
}

truncate -s 4M "$disk"
mke2fs -q -F -t ext2 -r 0 -b 1024 -E offset=$((64 * 512)) "$disk" 512
entry 0 0 0x83 64 1024
entry 0 1 0x83 2000 200
entry 0 2 0x05 3000 1000
entry 3000 0 0x83 2 100
entry 3000 1 0x05 200 200
entry 3200 0 0x83 4 120
put $((3002 * 512)) five
put $((3204 * 512)) six
