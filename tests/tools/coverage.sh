# The coverage report: functions are told apart by where they are declared, not by name, inlined
# code counts for the function it came from, and the figures of each folder add up.
set -euo pipefail
source "$(dirname "$0")/../../tools/common.sh"
make_scratch
cd "$scratch"

readonly longest_seconds=60 # of the host's

# A boot that halts at once; the shell gets as far as its first command.
printf 'halt\n' | timeout $longest_seconds "$top/orvek" run --seconds 30 -- --coverage words \
    >console 2>messages || die "the run failed: $(cat console messages)"
mkdir run
mv words run/coverage.txt
ln -s "$build/orvek.elf" run/image.elf
"$top/tools/coverage" report run >summary || die "no report: $(cat summary)"

# Where a function is defined, as the report gives it.
place() { grep -nE -m 1 "$2" "$top/$1" | sed "s|:.*||; s|^|$1:|"; }
listed() { grep -qE "^  $1 " report/never-executed.txt; }

# Two static functions named `deliver`: the one that copies /proc text runs at every boot, the one
# that queues a Unix datagram does not.
ran=$(place kernel/filesystems/procfs/files.cpp '^long deliver\(')
idle=$(place kernel/network/unix/datagrams.cpp '^int deliver\(')
[[ $ran && $idle ]] || die "the two functions named deliver have moved"
! listed "$ran" || die "$ran ran, but is listed as never executed"
listed "$idle" || die "$idle never ran, but is not listed"
grep -qE "^kernel/network/unix/ \([0-9]+\)$" report/never-executed.txt || die "no heading for its folder"

# `notify_exit` exists only inlined into its caller, and runs when the first program exits.
! llvm-nm-22 "$build/orvek.elf" | grep -q notify_exit || die "notify_exit has its own copy now"
! listed "$(place kernel/core/exit.cpp '^void notify_exit\(')" ||
    die "inlined code did not count for notify_exit"

# Each folder's figures are within what it has, and the last line sums them.
awk '
    $1 ~ /^kernel\// {
        if ($2 > $4 || $6 > $8 || ($1 == "kernel/core" && $2 == 0)) bad = bad "\n" $0
        for (i = 2; i <= 8; i += 2) sum[i] += $i
    }
    $1 == "total" { for (i = 2; i <= 8; i += 2) if ($i != sum[i]) bad = bad "\ntotal, column " i }
    END { if (bad != "") { print bad; exit 1 } }' summary || die "the figures do not add up: $(cat summary)"
