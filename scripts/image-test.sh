#!/bin/bash
# Builds the container image from deploy/container/Dockerfile, unchanged, and runs the agent
# it holds against the demo master on 127.0.0.1: it must register and report.
# No registry is reachable here, so the Debian 12 base is made locally with debootstrap
# (cached in $TOVIK_IMAGE_CACHE between runs) and tagged with the exact names the FROM lines
# use. The image's file system is exported and run with chroot, as `podman run` cannot set
# rlimits on these machines.
# Usage: scripts/image-test.sh DEMO_MASTER_BINARY   (run as root)
set -euo pipefail
cd "$(dirname "$0")/.."
demo_master=$(realpath "$1")
cache=${TOVIK_IMAGE_CACHE:-/var/cache/tovik-agent-image-test}
mirror=${TOVIK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
podman=(podman --storage-driver vfs)
fail() { echo "image-test: $*" >&2; exit 1; }

missing=""
for p in podman debootstrap; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
fi

# The local base image, made once per machine.
mkdir -p "$cache"
if [ ! -s "$cache/bookworm-minbase.tar" ]; then
  rootfs=$(mktemp -d)
  debootstrap --variant=minbase bookworm "$rootfs" "$mirror" >/dev/null
  tar -C "$rootfs" -c . > "$cache/bookworm-minbase.tar.part"
  mv "$cache/bookworm-minbase.tar.part" "$cache/bookworm-minbase.tar"
  rm -rf "$rootfs"
fi
"${podman[@]}" import "$cache/bookworm-minbase.tar" localhost/tovik-base:bookworm >/dev/null
for from in $(sed -n 's/^FROM \([^ ]*\).*/\1/p' deploy/container/Dockerfile); do
  "${podman[@]}" tag localhost/tovik-base:bookworm "$from"
done

image=localhost/tovik-agent:image-test
"${podman[@]}" build --pull=never --isolation chroot -f deploy/container/Dockerfile -t "$image" .

# The image's file system, run with chroot.
root=$(mktemp -d)
container=$("${podman[@]}" create "$image")
host="imagetest-$$-a-0"
master_log=$(mktemp)
log=$(mktemp)
cleanup() {
  kill "${master:-}" 2>/dev/null || true
  umount "$root/proc" 2>/dev/null || true
  rm -rf "$root" "$master_log" "$log"
  "${podman[@]}" rm "$container" >/dev/null 2>&1 || true
  "${podman[@]}" rmi "$image" >/dev/null 2>&1 || true
}
trap cleanup EXIT
"${podman[@]}" export "$container" | tar -C "$root" -x
[ -x "$root/usr/bin/tovik-agent" ] || fail "the image holds no /usr/bin/tovik-agent"
mount -t proc proc "$root/proc"

"$demo_master" 0 >"$master_log" &
master=$!
for _ in $(seq 50); do grep -q listening "$master_log" && break; sleep 0.1; done
port=$(sed -n 's/.*127.0.0.1:\([0-9]*\).*/\1/p' "$master_log" | head -1)
env -i MASTER_ENDPOINT="http://127.0.0.1:$port" AGENT_HOSTNAME=$host REPORT_INTERVAL_SECONDS=1 \
  no_proxy=127.0.0.1 PATH=/usr/bin:/bin chroot "$root" /usr/bin/tovik-agent 2>"$log" &
agent=$!
for _ in $(seq 100); do grep -q "Status report succeeded" "$log" && break; sleep 0.1; done
kill -TERM $agent
status=0
wait $agent || status=$?
cat "$log"
[ $status -eq 0 ] || fail "the agent ended with status $status"
grep -q "Status report succeeded" "$log" || fail "no report"
grep -q '"id":"node-1"' "$root/private/tovik/agent/$host/node.json" || fail "no node.json"
echo "image-test: passed"
