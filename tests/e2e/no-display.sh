#!/usr/bin/env bash
# Without a display the application says so in one line and exits with status 1, and
# scripts/run says the same before it installs, builds or launches anything.
#   no-display.sh APP REPO_ROOT
set -uo pipefail
app=$1
root=$2
. "$root/tests/e2e/lib.sh"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# run_without NAME COMMAND...: runs it with the environment set up by the caller; keeps
# its status, standard output and standard error under $out/NAME.
run_without()
{
    local name=$1
    shift
    # It exits at once; a hang must cost seconds, not the suite's whole time-out.
    timeout --kill-after=5 20 "$@" >"$out/$name.out" 2>"$out/$name.err"
    echo $? >"$out/$name.status"
}

# expect_one_line NAME WORD: status 1, nothing on standard output, one line on standard
# error that names WORD.
expect_one_line()
{
    local name=$1 word=$2
    [ "$(cat "$out/$name.status")" = "1" ] || fail "$name: exit status $(cat "$out/$name.status"), not 1"
    [ ! -s "$out/$name.out" ] || fail "$name: wrote to standard output: $(head -c 200 "$out/$name.out")"
    [ "$(wc -l <"$out/$name.err")" = "1" ] || fail "$name: not one line on standard error: $(cat "$out/$name.err")"
    grep -qF -- "$word" "$out/$name.err" || fail "$name: the line does not name $word: $(cat "$out/$name.err")"
}

run_without unset env -u DISPLAY "$app"
expect_one_line unset DISPLAY

# A display that nobody serves.
number=90
while xdpyinfo -display ":$number" >/dev/null 2>&1; do number=$((number + 1)); done
run_without unreachable env DISPLAY=":$number" "$app"
expect_one_line unreachable ":$number"

# scripts/run: the same line, before it installs or builds anything.
run_without run env -u DISPLAY "$root/scripts/run"
expect_one_line run DISPLAY
cmp -s "$out/run.err" "$out/unset.err" \
    || fail "scripts/run says \"$(cat "$out/run.err")\", the application \"$(cat "$out/unset.err")\""

run_without run-unreachable env DISPLAY=":$number" "$root/scripts/run"
expect_one_line run-unreachable ":$number"
cmp -s "$out/run-unreachable.err" "$out/unreachable.err" \
    || fail "scripts/run says \"$(cat "$out/run-unreachable.err")\", the application \"$(cat "$out/unreachable.err")\""

echo "no-display: exit status 1 and one line: $(cat "$out/unset.err")"
