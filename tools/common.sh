# Shared by ./orvek and the scripts in this folder.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$top/build
PATH=$PATH:/usr/sbin:/sbin

readonly exit_panic=1 exit_usage=2 exit_skipped=77 exit_time_limit=124
readonly prompt='orvek# '

say() { printf 'orvek: %s\n' "$*" >&2; }

die() {
    say "$@"
    exit $exit_usage
}

# Sets `scratch` to a new folder that goes away with the script.
make_scratch() {
    scratch=$(mktemp -d -t orvek.XXXXXXXX)
    trap 'rm -rf "$scratch"' EXIT
}

# Prints the simulator's output without the carriage returns and zero bytes of the serial line.
plain_text() { tr -d '\r\0'; }
