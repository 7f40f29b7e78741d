# disk.sh make: builds disk.img, which carries fresh file systems to a test. See volume.h.
# disk.sh judge: has e2fsck and debugfs judge every file system that the test handed in.
set -euo pipefail
volume_kb=4096
shelf_kb=$((volume_kb + 64))
shelves=48
first_result=8

shelve() { # SHELF KB OPTION...
    mke2fs -q -F -t ext2 "${@:3}" fresh.img "$2k" >/dev/null
    dd if=fresh.img of=disk.img bs=1K seek=$(($1 * shelf_kb)) conv=notrunc,sparse status=none
    rm fresh.img
}

take() { # KB COUNT
    dd if=disk.img bs=64K iflag=skip_bytes,count_bytes skip="$1K" count="$2K" status=none
}

judge() { # SHELF LABEL, with the lines "PATH CHECKSUM SIZE" as its input
    take $(($1 * shelf_kb)) $volume_kb >result.img
    if ! e2fsck -fn result.img >e2fsck.txt 2>&1 || grep -q '? no$' e2fsck.txt; then
        echo "e2fsck rejects '$2':" && cat e2fsck.txt && exit 1
    fi
    while read -r path expected; do
        found=$(debugfs -R "cat $path" result.img 2>/dev/null | cksum)
        [[ $found == "$expected" ]] || { echo "$path in '$2' is $found, not $expected" && exit 1; }
    done
}

case $1 in
make)
    truncate -s $((shelves * shelf_kb))K disk.img
    dynamic=(-r 1 -O none,filetype,sparse_super -I 128)
    shelve 1 2048 -r 0 -b 1024 -N 512 -m 5
    shelve 2 4096 "${dynamic[@]}" -b 1024 -g 256 -N 512
    shelve 3 4096 "${dynamic[@]}" -b 2048 -N 256
    shelve 4 4096 "${dynamic[@]}" -b 4096 -N 256
    ;;
judge)
    for ((shelf = first_result; shelf < shelves; shelf++)); do
        note=$(take $((shelf * shelf_kb + volume_kb)) 64 | tr -d '\0')
        [[ $note ]] || break
        { read -r label && judge $shelf "$label"; } <<<"$note"
    done
    ((shelf > first_result))
    ;;
esac
