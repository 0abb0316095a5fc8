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
sed -n 's/^FROM \([^ ]*\).*/\1/p' deploy/container/Dockerfile | while read -r from; do
  "${podman[@]}" tag localhost/tovik-base:bookworm "$from"
done

image=localhost/tovik-agent:image-test
source_url=$(git remote get-url origin 2>/dev/null || echo "file://$PWD")
"${podman[@]}" build --pull=never --isolation chroot --build-arg SOURCE_URL="$source_url" \
  -f deploy/container/Dockerfile -t "$image" .
labels=$("${podman[@]}" image inspect --format '{{json .Labels}}' "$image")
for label in source version licenses; do
  echo "$labels" | grep -q "\"org.opencontainers.image.$label\":\"[^\"]" \
    || fail "the image has no org.opencontainers.image.$label label"
done

# The reason of every failure in the log: the text layout would print the message alone.
"${podman[@]}" image inspect --format '{{json .Config.Env}}' "$image" \
  | grep -q '"AGENT_LOG_FORMAT=logfmt"' || fail "the image does not log in logfmt"
# One volume, the state root: another below it would hide the host's health files there.
volumes=$("${podman[@]}" image inspect --format '{{json .Config.Volumes}}' "$image")
[ "$volumes" = '{"/private/tovik/agent":{}}' ] || fail "the image declares volumes $volumes"

# Not root: a fixed user and group, the DaemonSet's runAsUser and runAsGroup.
user=$("${podman[@]}" image inspect --format '{{.Config.User}}' "$image")
[ "$user" = 10001:10001 ] || fail "the image runs as '$user', not 10001:10001"

# The image's file system, run with chroot.
root=$(mktemp -d)
container=$("${podman[@]}" create "$image")
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  rm -rf "$root"
  "${podman[@]}" rm "$container" >/dev/null 2>&1 || true
  "${podman[@]}" rmi "$image" >/dev/null 2>&1 || true
}
trap cleanup EXIT
"${podman[@]}" export "$container" | tar -C "$root" -x
[ -x "$root/usr/bin/tovik-agent" ] || fail "the image holds no /usr/bin/tovik-agent"
mount -t proc proc "$root/proc"
grep -q '^tovik-agent:x:10001:10001:' "$root/etc/passwd" || fail "the image has no user 10001"
# In the image itself (a container's export shows its volume's mount point instead): a new
# volume starts as 10001's.
image_root=$("${podman[@]}" image mount "$image")
owner=$(stat -c %u:%g "$image_root/private/tovik/agent")
"${podman[@]}" image unmount "$image" >/dev/null
[ "$owner" = 10001:10001 ] || fail "the image's state root is $owner's, not 10001:10001's"
# The exported copy's mount point, as a volume would be; its top open to that user, as an
# image's root is.
chown 10001:10001 "$root/private/tovik/agent"
chmod 0755 "$root"
[ -x "$root/usr/libexec/tovik-agent/tovik-agent-chown-state" ] \
  || fail "the image holds no tovik-agent-chown-state for the init container"
# As the image's user, as the DaemonSet runs it: its node.json is that user's.
scripts/smoke-test-agent.sh "$demo_master" "$root/private/tovik/agent" \
  "$(command -v chroot)" --userspec=10001:10001 "$root" /usr/bin/tovik-agent
# The check tool is there for `kubectl exec` (no health file: a clean node, exit 0).
env -i MASTER_ENDPOINT=http://127.0.0.1:9 AGENT_HOSTNAME=image-check-a-b-0 \
  "$(command -v chroot)" "$root" /usr/bin/tovik-agent-check >/dev/null \
  || fail "the image's tovik-agent-check does not find a clean node"
echo "image-test: passed"
