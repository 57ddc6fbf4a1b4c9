#!/bin/bash
# packaging/install-agent into a temporary root: the layout the unit and the self-update script expect,
# modes, an atomic binary replacement, and a configuration that is never overwritten.
set -euo pipefail

HERE="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)"
INSTALL="$HERE/../../packaging/install-agent"
UNIT="$HERE/../../packaging/tarquen.service"
WORK="$(mktemp -d)"
trap 'rm -rf -- "$WORK"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

printf '#!/bin/sh\necho 1.0.24\n' >"$WORK/agent-v1"
printf '#!/bin/sh\necho 1.0.25\n' >"$WORK/agent-v2"
printf 'agent_id: a\nagent_secret: s\n' >"$WORK/first.yml"
printf 'agent_id: other\n' >"$WORK/second.yml"
ROOT="$WORK/root"

"$INSTALL" --root "$ROOT" --config "$WORK/first.yml" "$WORK/agent-v1" >/dev/null
check "agent installed executable" test -x "$ROOT/opt/tarquen/agent/agent"
check "agent mode 755" test "$(stat -c %a "$ROOT/opt/tarquen/agent/agent")" = 755
check "config installed" cmp -s "$WORK/first.yml" "$ROOT/opt/tarquen/agent/config/default.yml"
check "config mode 600" test "$(stat -c %a "$ROOT/opt/tarquen/agent/config/default.yml")" = 600
check "config dir mode 700" test "$(stat -c %a "$ROOT/opt/tarquen/agent/config")" = 700
check "programs dir" test -d "$ROOT/opt/tarquen/programs/log_positions"
check "unit installed" cmp -s "$UNIT" "$ROOT/etc/systemd/system/tarquen.service"

"$INSTALL" --root "$ROOT" --config "$WORK/second.yml" "$WORK/agent-v2" >/dev/null
check "agent replaced" test "$("$ROOT/opt/tarquen/agent/agent")" = 1.0.25
check "existing config kept" cmp -s "$WORK/first.yml" "$ROOT/opt/tarquen/agent/config/default.yml"
check "no staging leftovers" test -z "$(find "$ROOT/opt/tarquen/agent" -name '.agent.*')"

check "unit runs the installed agent" grep -qx 'ExecStart=/opt/tarquen/agent/agent start' "$UNIT"
check "unit works where config/default.yml is" grep -qx 'WorkingDirectory=/opt/tarquen/agent' "$UNIT"
refuses_missing_binary() { ! "$INSTALL" --root "$WORK/other" "$WORK/none" 2>/dev/null; }
check "missing binary refused" refuses_missing_binary

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
