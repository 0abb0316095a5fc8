#!/bin/bash
# Installs what is missing, builds, and shows the agent at work against the demo master for
# about ten seconds: registration, a few status reports, then SIGTERM and the exit status.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo
# Only what the demo runs, in a directory of its own: the agent and the demo master (the tests
# are scripts/test.sh's job).
cmake -S . -B build-demo -DTOVIK_AGENT_BUILD_TESTS=OFF -DTOVIK_AGENT_BUILD_BENCH=OFF \
  -DTOVIK_AGENT_BUILD_DEMO=ON >/dev/null
cmake --build build-demo -j "$(nproc)" --target tovik-agent tovik-demo-master

port=${DEMO_PORT:-18080}
host=demo-alice-box1-0
health_dir=/private/tovik/agent/health/$host

build-demo/tovik-demo-master "$port" > >(sed -u 's/^/[master] /') &
master_pid=$!
trap 'kill "$master_pid" 2>/dev/null || true' EXIT
sleep 1

# The demo master keeps nothing across runs: an id from an earlier run would only meet a 404.
rm -f "/private/tovik/agent/${host:?}/node.json"
mkdir -p "$health_dir"
printf '{"ok":true,"temperature_c":61.5}' > "$health_dir/gpu-check.json"
echo "[demo]   health file $health_dir/gpu-check.json"

MASTER_ENDPOINT=http://127.0.0.1:$port AGENT_HOSTNAME=$host REPORT_INTERVAL_SECONDS=2 \
  build-demo/tovik-agent 2> >(sed -u 's/^/[agent]  /' >&2) &
agent_pid=$!
sleep 10
echo "[demo]   sending SIGTERM to the agent"
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
sleep 0.2
echo "[demo]   node.json: $(cat "/private/tovik/agent/$host/node.json")"
echo "[demo]   agent exit status: $status"
