# ./orvek run: its exit codes, its refusals, and its options.
set -euo pipefail
source "$(dirname "$0")/../../tools/common.sh"
make_scratch
cd "$scratch"

# Leaves the serial line's text in `console` and the other messages in `messages`.
run() {
    local wanted=$1 input=$2 status=0
    printf "$input" | "$top/orvek" run "${@:3}" 2>messages | plain_text >console || status=$?
    ((status == wanted)) || die "run ${*:3}: exit code $status, expected $wanted: $(cat console messages)"
}

shows() { grep -qF -e "$1" console || die "the console lacks '$1': $(cat console)"; }

# What a command says while another, such as a test beside this one, builds, or while it builds
# what the options need, such as the card's driver on a fresh checkout.
readonly waiting='waiting for another build'
readonly building="^orvek: ($waiting|building, [0-9]+ steps|Linking .*|Filling the root)\$"

head -c 5M /dev/urandom >huge
while read -r options; do
    run $exit_usage '' $options
    [[ $(grep -vE "$building" messages | grep -cE '^orvek(-sim)?: ') == 1 && ! -s console ]] ||
        die "run $options: $(cat messages)"
done <<TABLE
--nonsense
--ram 7
--seconds
--clock 31535999
--clock 2147483648
--clock 1e9
--add missing:/file
--add huge:/huge
--add messages:/../outside
--add messages:/dev
--disk missing
--cmdline $(printf %081d 0)
--on gxemul --caches
--net
--net wire
--net tap:
--net tap:orvek-absent
--net peer --net peer --net peer
--capture
--capture /nowhere/file
--on gxemul --net peer
TABLE

shipped=$(cksum <"$build/orvek.elf")
echo 'echo "hello, $who"' >greet
chmod +x greet
run 0 'greet\ncat /proc/cpuinfo\nhalt\n' --ram 8 --add greet:/bin/greet --cmdline who=world --seconds 30
shows 'Detected 8MB RAM'
shows 'hello, world'
shows 'NEC Vr41xx'
[[ $(cksum <"$build/orvek.elf") == "$shipped" ]] || die "the shipped image changed"

# The options that only the simulator knows reach it, whatever their order.
head -c 1M /dev/zero >disk
run 0 'halt\n' --caches --profile profile --disk disk --seconds 30
grep -qE '^ +[0-9]+ +[0-9.]+% kernel_start$' profile || die "no profile: $(head -n 3 profile)"

# A peer port brings its module along, the card's driver is loaded before the shell starts, and the
# capture file is made even when no frame crosses.
run 0 'insmod /lib/modules/net_peer.o\ncat /proc/misc\nifconfig eth0\nhalt\n' --net peer --capture capture.pcap --seconds 30
shows 'net_peer0'
shows 'eth0: flags='

# So is it for a tap, in a network namespace of its own.
if ((EUID == 0)) && unshare -n true 2>/dev/null; then
    printf 'ifconfig eth0\nhalt\n' | unshare -n bash -c "ip tuntap add dev orvek-door mode tap &&
        ip link set orvek-door up && '$top/orvek' run --net tap:orvek-door --seconds 30" 2>messages |
        plain_text >console || die "the run with a tap failed: $(cat console messages)"
    shows 'eth0: flags='
else
    echo "skipped: the tap case needs root, for a network namespace"
fi
"$top/tools/check-capture" capture.pcap 0

run 0 'reboot\n' --seconds 30
run $exit_time_limit '' --seconds 5
run $exit_panic '' --add greet:/sbin/init --add greet:/bin/sh --seconds 30
shows 'No init found'

# A build that has nothing to do says nothing; one that waits for another's lock says so.
"$top/orvek" build 2>messages
[[ -z $(grep -vx "orvek: $waiting" messages) ]] || die "a build with nothing to do said: $(cat messages)"
flock "$build/lock" bash -c 'touch held && sleep 2' &
holder=$!
for _ in $(seq 600); do
    [[ ! -e held ]] || break
    sleep 0.1
done
"$top/orvek" build 2>messages
wait $holder
grep -qx "orvek: $waiting" messages || die "the wait was not told: $(cat messages)"
