# Boots with each image of a table, and looks at what the loader says and at which root is tried.
set -euo pipefail
source "$(dirname "$0")/../../tools/common.sh"
make_scratch
cd "$scratch"

patched() { # FILE OFFSET BYTES: prints the changed file
    head -c "$2" "$1"
    printf -- "$3"
    tail -c +$(($2 + $(printf -- "$3" | wc -c) + 1)) "$1"
}

boots() { # ROOT TEXT [COMMAND-LINE], with the image on standard input
    cat >carried
    "$top/tools/make-image" --carry carried --cmdline "root=0105 ${3:-}" try.elf
    "$build/orvek-sim" --seconds 5 try.elf </dev/null >try.txt 2>&1 || true
    grep -aqF "$2" try.txt && grep -aqF "Unable to mount root fs on $1" try.txt && return
    cat try.txt
    echo "expected \"$2\" and root $1"
    exit 1
}

refused() { boots 01:05 "$@"; }
loaded() { boots 01:00 "$@"; }

seq 20000 >text
gzip -n <text >text.gz
size=$(wc -c <text.gz)
head -c 8192 /dev/zero >zeros
mke2fs -q -F -t ext2 -r 0 -b 4096 -N 16 big-blocks.img 64

patched text.gz 2 '\x07' | refused 'internal error, invalid method'
patched text.gz 3 '\x02' | refused 'Multi part input'
patched text.gz 10 '\x07' | refused 'invalid compressed format (err=1)'
head -c $((size / 2)) text.gz | refused 'invalid compressed format (err=2)'
patched text.gz $((size - 8)) 'crc!' | refused 'crc error'
patched text.gz $((size - 1)) '\x01' | refused 'length error'
head -c $((size - 1)) text.gz | refused 'length error'
refused 'RAMDISK: the image does not fit' ramdisk_size=100 <text.gz
refused 'RAM disk driver initialized' noinitrd <text.gz
refused "Couldn't find valid RAM disk image starting at 0." <zeros
refused 'RAMDISK: image too big! (256/255 blocks)' ramdisk=255 <big-blocks.img
head -c 100000 big-blocks.img | refused 'failed at block 97.'

# An extra field, a name and a comment.
{ printf '\x1f\x8b\x08\x1c123456\x02\x00xxname\0comment\0' && tail -c +11 text.gz; } |
    loaded 'Compressed image found at block 0'
patched zeros 0 '-rom1fs-\0\0\x10\x01' | loaded 'Loading 5 blocks'
patched zeros 1026 '\x03\0\0\0\0\0\0\0\x01\0\0\0\0\0\x7f\x13' | loaded 'Loading 6 blocks'
