#!/usr/bin/env bash
# scripts/setup against stand-ins for dpkg-query, apt-cache and apt-get: which of dpkg's states
# count as installed, and that what is missing goes to one apt-get install.
#   setup-states.sh REPO_ROOT WORK_DIR
set -uo pipefail
root=$1
work=$2
rm -rf "$work"
mkdir -p "$work/bin"

# dpkg-query -W -f='${Status}' NAME: the state written for NAME in $work/states, else installed.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
name=${!#}
state=$(sed -n "s/^$name=//p" "$STANDIN_STATES")
printf '%s' "${state:-install ok installed}"
STUB
cat >"$work/bin/apt-cache" <<'STUB'
#!/usr/bin/env bash
printf '%s:\n  Installed: (none)\n  Candidate: 1.0\n' "${!#}"
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$STANDIN_APT_LOG"
STUB
# Neither sudo nor ccache: setup runs as root here or says it cannot.
chmod +x "$work/bin/"*

failures=0
# state of one listed package | whether setup must ask apt-get to install it
while IFS='|' read -r state wanted; do
    printf 'desktop-file-utils=%s\n' "$state" >"$work/states"
    rm -f "$work/apt.log"
    STANDIN_STATES=$work/states STANDIN_APT_LOG=$work/apt.log PATH="$work/bin:$PATH" \
        "$root/scripts/setup" >"$work/out.log" 2>&1
    status=$?
    asked=no
    grep -q '^install .*desktop-file-utils' "$work/apt.log" 2>/dev/null && asked=yes
    if [ "$(id -u)" -ne 0 ] && [ "$wanted" = yes ]; then
        # Without root, setup names what it would install and fails.
        grep -q 'desktop-file-utils' "$work/out.log" && [ $status -ne 0 ] && continue
    elif [ $status -eq 0 ] && [ "$asked" = "$wanted" ]; then
        continue
    fi
    echo "FAIL: desktop-file-utils \"$state\": exit $status, apt-get asked: $asked (wanted: $wanted)" >&2
    cat "$work/out.log" >&2
    failures=$((failures + 1))
done <<'CASES'
install ok installed|no
install ok triggers-pending|no
install ok triggers-awaited|no
install ok half-configured|yes
install ok unpacked|yes
deinstall ok config-files|yes
unknown ok not-installed|yes
CASES
[ $failures -eq 0 ] && echo "setup: every state read as it should be"
exit $((failures > 0))
