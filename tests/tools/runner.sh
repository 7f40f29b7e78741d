# The test runner fails what it should, and says why.
set -euo pipefail
source "$(dirname "$0")/../../tools/common.sh"
"$top/orvek" build helpers.failing_cases

must_fail() {
    local file=$1 reason=$2 output
    ! output=$("$top/tools/run-test" "$file") || die "$file passed: $output"
    [[ $output == *"$reason"* ]] || die "$file did not fail with '$reason': $output"
    # The verdict and the command that repeats it come before the console.
    [[ $(head -n 2 <<<"$output") =~ ^FAILED:.*$'\n'"repeat with: " ]] ||
        die "$file does not start with its verdict: $output"
}

while read -r case reason; do
    ORVEK_CASE=$case must_fail tests/helpers/failing_cases.cpp "$reason"
done <<'TABLE'
wrong_value                        expected 3 (0x3)
crash                              ended by signal SEGV
unwatched_child_without_a_console  CHECK FAILED
hang                               still running
misspelt                           not every case passed
TABLE

while IFS='|' read -r transcript reason; do
    printf "$transcript\n" >"$build/failing.test"
    must_fail build/failing.test "$reason"
done <<'TABLE'
$ echo a\nb|expected "b", got "a"
$ echo a|expected "$ halt", got "a"
$ echo Oops\nOops|the console has
$ echo Bad slab magic\nBad slab magic|the console has: orvek# echo Bad slab magic
@expect Mounted root\n@expect Detected|lacks, in its order: Detected
@exit 1|exit code 0, expected 1
@after false|this step failed
TABLE
