#!/bin/bash
# Installs what is missing, builds, and shows the agent at work against the demo master for
# about ten seconds: registration, a few status reports, then SIGTERM and the exit status.
#   DEMO_PORT=18080        the demo master's port on 127.0.0.1
#   DEMO_BUILD_DIR=<dir>   use the agent and demo master already built there
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo
bin=${DEMO_BUILD_DIR:-build-demo}
if [ -z "${DEMO_BUILD_DIR:-}" ]; then
  # Only what the demo runs, in a directory of its own: the agent and the demo master (the
  # tests are scripts/test.sh's job).
  cmake -S . -B build-demo -DTOVIK_AGENT_BUILD_TESTS=OFF -DTOVIK_AGENT_BUILD_BENCH=OFF \
    -DTOVIK_AGENT_BUILD_DEMO=ON >/dev/null
  cmake --build build-demo -j "$(nproc)" --target tovik-agent tovik-demo-master
fi

port=${DEMO_PORT:-18080}
host=demo-alice-box1-0
health_dir=/private/tovik/agent/health/$host

master_log=$(mktemp)
"$bin/tovik-demo-master" "$port" > "$master_log" 2>&1 &
master_pid=$!
tail_pid=""
trap 'kill "$master_pid" $tail_pid 2>/dev/null || true; rm -f "$master_log"' EXIT
# The agent must talk to this demo's master, not to whatever else holds the port.
for _ in $(seq 50); do
  grep -q '^listening on' "$master_log" && break
  # Ended (a zombie until reaped): it could not listen.
  if grep -q '^State:.*Z' "/proc/$master_pid/status" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! grep -q '^listening on' "$master_log"; then
  echo "[demo]   the demo master cannot listen on 127.0.0.1:$port: $(cat "$master_log")" >&2
  echo "[demo]   set DEMO_PORT to a free port" >&2
  exit 1
fi
tail -n +1 -f "$master_log" | sed -u 's/^/[master] /' &
tail_pid=$!

# The demo master keeps nothing across runs: an id from an earlier run would only meet a 404.
rm -f "/private/tovik/agent/${host:?}/node.json"
mkdir -p "$health_dir"
printf '{"ok":true,"temperature_c":61.5}' > "$health_dir/gpu-check.json"
echo "[demo]   health file $health_dir/gpu-check.json"

# logfmt: the text layout prints the message alone, without the reason of a failure.
MASTER_ENDPOINT=http://127.0.0.1:$port AGENT_HOSTNAME=$host REPORT_INTERVAL_SECONDS=2 \
  AGENT_LOG_FORMAT=logfmt "$bin/tovik-agent" 2> >(sed -u 's/^/[agent]  /' >&2) &
agent_pid=$!
sleep 10
echo "[demo]   sending SIGTERM to the agent"
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
sleep 0.2
echo "[demo]   node.json: $(cat "/private/tovik/agent/$host/node.json")"
echo "[demo]   agent exit status: $status"
