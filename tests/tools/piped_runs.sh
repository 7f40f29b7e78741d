# ./orvek run with piped input: it types a line at each prompt, ends when all is typed and the guest
# has gone quiet, writes plain lines, and starts the board's clock from the build machine's.
set -euo pipefail
source "$(dirname "$0")/../../tools/common.sh"
make_scratch
cd "$scratch"

readonly longest_seconds=60 # of the host's, for runs that would otherwise never end
readonly fixed_clock=1000000000 clock_slack=120

run() {
    local wanted=$1 input=$2 status=0
    printf "$input" | timeout $longest_seconds "$top/orvek" run "${@:3}" >console 2>messages ||
        status=$?
    ((status == wanted)) || die "run ${*:3}: exit code $status, expected $wanted: $(cat console messages)"
}

# Without halt, the run ends by itself; each command follows its own prompt, its output follows it,
# and no line has a carriage return.
run 0 'uname -a\ncat /proc/cpuinfo\necho done\n'
! grep -q $'\r' console || die "carriage returns in: $(od -c console | head)"
awk -v prompt="$prompt" '
    index($0, prompt) == 1 { commands = commands "|" substr($0, length(prompt) + 1); next }
    commands != "" { outputs = outputs "|" $1 }
    END { exit !(commands == "|uname -a|cat /proc/cpuinfo|echo done|" &&
                 outputs ~ /^\|Orvek\|cpu\|.*\|done$/) }' console ||
    die "the transcript is out of order: $(cat console)"

# A kernel wedged after a fault ends the run as a panic does, and says where, before its input is
# all typed.
run $exit_panic 'uname\necho unreached\n' -- -e 'on "# " exception 6 kernel'
grep -qF 'the kernel spins with interrupts off, in' messages || die "no wedge: $(cat messages)"
! grep -qx unreached console || die "the wedged run went on: $(cat console)"

# A program that reads the next lines without prompting gets them once it is quiet; since the shell
# never prompts again, only the time limit ends the run.
run $exit_time_limit 'cat\nfirst\nsecond\n' --seconds 30
grep -qx second console || die "cat never read its lines: $(cat console)"

# A quiet command is not cut off, whether it is the last line or more lines wait behind it (typed
# ahead, they are echoed before the prompt that the output follows), also when it was itself typed
# ahead behind another quiet command, so that the prompt before it follows its line.
for input in 'sleep 20; echo done\n' 'sleep 20\necho done\n' 'sleep 8\nsleep 20; echo done\n'; do
    run 0 "$input"
    grep -qE "^($prompt)?done\$" console || die "the run ended before '$input' was done: $(cat console)"
done

# The board's clock is the build machine's, or the one asked for.
host_now=$(date +%s)
run 0 'date +%%s\n'
guest_now=$(grep -xE '[0-9]+' console) || die "no date: $(cat console)"
((guest_now >= host_now && guest_now < host_now + clock_slack)) ||
    die "the guest's clock says $guest_now, the host's $host_now"
run 0 'date\n' --clock $fixed_clock
grep -qx '2001-09-09 01:46:4[0-9] UTC' console || die "--clock was not kept: $(cat console)"

# A time limit that was asked for says so in one line, or says where every task is with -v.
run $exit_time_limit 'sleep 100\n' --seconds 3
# (What ./orvek says of building is not the simulator's.)
[[ $(grep -v '^orvek: ' messages) == 'orvek-sim: time limit reached' ]] ||
    die "more than one line: $(cat messages)"
run $exit_time_limit 'sleep 100\n' --seconds 3 -v
grep -q 'waits in' messages || die "-v says nowhere: $(cat messages)"

# Typed at a terminal, whose line is raw, the output keeps its carriage returns even through a pipe
# or into a file (as with `| tee log`), so that each line starts at the left.
status=0
script -qec "'$top/orvek' run --seconds 3 >console" /dev/null </dev/null >/dev/null || status=$?
((status == exit_time_limit)) || die "the run at a terminal gave exit code $status"
grep -q $'^\rFreeing unused kernel memory' console || die "no carriage returns: $(od -c console | head)"
