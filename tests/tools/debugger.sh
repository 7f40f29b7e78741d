# gdb-multiarch, attached to ./orvek run --gdb, finds the kernel's lines and a call's arguments.
set -euo pipefail
source "$(dirname "$0")/../../tools/common.sh"
make_scratch
cd "$scratch"

readonly longest_seconds=60 # of the host's
readonly lowest_port=20000 ports=20000

# Without a machine, from the image's records alone.
gdb-multiarch -batch -nx -ex 'info line sys_getpid' "$build/orvek.elf" >lines 2>&1
grep -qE '^Line [0-9]+ of "kernel/core/process_group.cpp" starts at address 0x8' lines ||
    die "no line for sys_getpid: $(cat lines)"

# init gives its terminal to standard input, output and error.
port=$((lowest_port + RANDOM % ports))
printf 'halt\n' | timeout $longest_seconds "$top/orvek" run --gdb $port --seconds 30 >console 2>messages &
machine=$!
for _ in $(seq 100); do
    ! grep -qF "target remote 127.0.0.1:$port" messages || break
    sleep 0.1
done
# The records name the sources from the top of the checkout.
(cd "$top" && timeout $longest_seconds gdb-multiarch -batch -nx build/orvek.elf \
    -ex "target remote :$port" -ex 'break sys_dup2' -ex continue -ex 'info args' -ex list -ex kill) \
    >session 2>&1 ||
    die "gdb failed: $(cat session messages)"
wait $machine || die "the run failed: $(cat messages)"
for wanted in 'Breakpoint 1, sys_dup2 (old_descriptor=' 'new_descriptor = 0' \
    'long sys_dup2(unsigned old_descriptor, unsigned new_descriptor)'; do
    grep -qF -e "$wanted" session || die "gdb did not show '$wanted': $(cat session)"
done
