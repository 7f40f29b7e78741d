# gdb-multiarch, attached to ./orvek run --gdb, finds the kernel's lines and a call's arguments,
# sets hardware breakpoints and watchpoints, and stops the machine with SIGINT on Ctrl-C.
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

# Starts a run that waits for a debugger on a port of its own, with these lines as its input.
start_machine() {
    port=$((lowest_port + RANDOM % ports))
    printf "$1" | timeout $longest_seconds "$top/orvek" run --gdb $port --seconds 100 >console 2>messages &
    machine=$!
    for _ in $(seq 100); do
        ! grep -qF "target remote 127.0.0.1:$port" messages || break
        sleep 0.1
    done
}

# init gives its terminal to standard input, output and error.
start_machine 'halt\n'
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

# A hardware breakpoint, and watchpoints on writes, reads and both, which stop the machine at the
# access and let gdb show the value.
start_machine 'halt\n'
(cd "$top" && timeout $longest_seconds gdb-multiarch -batch -nx build/orvek.elf \
    -ex "target remote :$port" -ex 'hbreak sys_dup2' -ex continue -ex delete \
    -ex 'watch jiffies' -ex continue -ex delete -ex 'rwatch xtime' -ex continue -ex delete \
    -ex 'awatch jiffies' -ex continue -ex kill) >session 2>&1 || die "gdb failed: $(cat session messages)"
wait $machine || die "the run failed: $(cat messages)"
for wanted in 'Breakpoint 1, sys_dup2 (' 'Hardware watchpoint 2: jiffies' 'jiffies = jiffies + 1;' \
    'Hardware read watchpoint 3: xtime' 'Hardware access (read/write) watchpoint 4: jiffies'; do
    grep -qF -e "$wanted" session || die "gdb did not show '$wanted': $(cat session)"
done
old=$(sed -n 's/^Old value = //p' session) new=$(sed -n 's/^New value = //p' session)
[[ $old && $new == $((old + 1)) ]] || die "the write watchpoint did not show the change: $(cat session)"
[[ $(grep -c '^Value = ' session) == 2 ]] || die "the read watchpoints showed no value: $(cat session)"

# Ctrl-C in gdb stops a busy machine with SIGINT, and a step stops it with SIGTRAP.
start_machine 'cat /dev/zero >/dev/null\n'
python3 - $port >stops <<'PYTHON' || die "the stop replies are wrong: $(cat stops messages)"
import re, socket, sys, time

link = socket.create_connection(("127.0.0.1", int(sys.argv[1])))

def send(packet):
    link.sendall(b"$%s#%02x" % (packet, sum(packet) & 0xFF))

def reply():
    received = b""
    while not (found := re.search(rb"\$([^#]*)#[0-9a-f]{2}", received)):
        received += link.recv(1)
    link.sendall(b"+")
    return found.group(1)

send(b"c")
time.sleep(1)
link.sendall(b"\x03")
interrupted = reply()
send(b"s")
stepped = reply()
send(b"k")
print(interrupted, stepped)
sys.exit(interrupted != b"S02" or stepped != b"S05")
PYTHON
wait $machine || true
