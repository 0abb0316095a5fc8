#!/bin/bash
# Runs an installed agent against the demo master on 127.0.0.1 until it has registered and
# reported once, stops it with SIGTERM, and checks its exit status and node.json.
# Usage: scripts/smoke-test-agent.sh DEMO_MASTER STATE_ROOT COMMAND...
#   STATE_ROOT: where that agent's /private/tovik/agent is seen from here (a chroot's copy).
set -euo pipefail
demo_master=$1 state_root=$2
shift 2
fail() { echo "smoke-test: $*" >&2; exit 1; }
host="smoke-$$-a-0"
master_log=$(mktemp)
log=$(mktemp)
cleanup() {
  kill "${master:-}" 2>/dev/null || true
  rm -rf "$master_log" "$log" "${state_root:?}/${host:?}" "${state_root:?}/health/${host:?}"
}
trap cleanup EXIT
"$demo_master" 0 >"$master_log" &
master=$!
for _ in $(seq 50); do grep -q listening "$master_log" && break; sleep 0.1; done
port=$(sed -n 's/.*127.0.0.1:\([0-9]*\).*/\1/p' "$master_log" | head -1)
env -i MASTER_ENDPOINT="http://127.0.0.1:$port" AGENT_HOSTNAME="$host" REPORT_INTERVAL_SECONDS=1 \
  no_proxy=127.0.0.1 PATH=/usr/bin:/bin "$@" 2>"$log" &
agent=$!
for _ in $(seq 100); do grep -q "Status report succeeded" "$log" && break; sleep 0.1; done
kill -TERM $agent 2>/dev/null || true  # it may have ended on its own: the log says why
status=0
wait $agent || status=$?
cat "$log"
[ $status -eq 0 ] || fail "the agent ended with status $status"
grep -q "Registration successful" "$log" || fail "no registration"
grep -q "Status report succeeded" "$log" || fail "no report"
grep -q '"id":"node-1"' "$state_root/$host/node.json" || fail "no node.json"
