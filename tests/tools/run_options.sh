# ./orvek run --disk loads the disk's driver before the shell starts, and halt leaves the disk clean
# even when it is still in use, with times of the present; --add keeps each file's mode.
set -euo pipefail
source "$(dirname "$0")/../../tools/common.sh"
make_scratch
cd "$scratch"

readonly longest_seconds=60 # of the host's

run() {
    local input=$1 status=0
    printf "$input" | timeout $longest_seconds "$top/orvek" run "${@:2}" >console 2>messages ||
        status=$?
    ((status == 0)) || die "run ${*:2}: exit code $status: $(cat console messages)"
}

clean() { dumpe2fs -h disk 2>/dev/null | grep -qE '^Filesystem state: +clean$'; }

for steps in 'mount /dev/hda /mnt\necho kept >/mnt/file' 'mount /dev/hda /mnt\ncd /mnt\necho kept >file'; do
    rm -f disk
    mke2fs -q -F -t ext2 -r 0 -b 1024 disk 2048
    run "$steps\nhalt\n" --disk disk
    clean || die "after '$steps' and halt, the disk is not clean: $(cat console)"
    # Its times are the build machine's.
    checked=$(e2fsck -fn disk 2>&1) && [[ $checked != *future* ]] || die "e2fsck: $checked"
    [[ $(debugfs -R 'cat /file' disk 2>/dev/null) == kept ]] || die "the file was lost: $(cat console)"
done

printf 'echo private\n' >private
printf 'echo shared\n' >shared
chmod 600 private
chmod 755 shared
run 'ls -l /etc/private /bin/shared\n' --add private:/etc/private --add shared:/bin/shared
grep -qE '^-rw------- .* /etc/private$' console || die "the mode of private changed: $(cat console)"
grep -qE '^-rwxr-xr-x .* /bin/shared$' console || die "the mode of shared changed: $(cat console)"
