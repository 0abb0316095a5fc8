#!/bin/bash
# With the package installed: the agent as the unit starts it (its user and group, its
# capabilities, its ExecStartPre and ExecStart lines, read from the installed unit), after a
# root agent of the same layout left its state: the state becomes the user's with its modes,
# the agent registers with the id that state holds and no new one, reads a health file root
# wrote 0600, and a link planted in the state root is not followed.
# Usage: scripts/non-root-test.sh DEMO_MASTER   (run as root, the package installed)
set -euo pipefail
demo_master=$1
fail() { echo "non-root-test: $*" >&2; exit 1; }
unit=/usr/lib/systemd/system/tovik-agent.service
root=/private/tovik/agent
host="nonroot-$$-a-0"
setting() { sed -n "s/^$1=//p" "$unit" | tail -1; }
user=$(setting User)
group=$(setting Group)
caps=$(setting AmbientCapabilities)
[ "$user:$group" = tovik-agent:tovik-agent ] || fail "the unit runs as $user:$group"
[ "$caps" = CAP_DAC_READ_SEARCH ] || fail "the unit's ambient capabilities: $caps"
[ "$(setting CapabilityBoundingSet)" = CAP_DAC_READ_SEARCH ] || fail "the unit's bounding set"
passwd_line=$(getent passwd "$user") || fail "no user $user"
case "$passwd_line" in *:/nonexistent:/usr/sbin/nologin) ;; *) fail "$user: $passwd_line" ;; esac
getent group "$group" >/dev/null || fail "no group $group"
uid=$(id -u "$user")
gid=$(getent group "$group" | cut -d: -f3)

master_log=$(mktemp)
log=$(mktemp)
cleanup() {
  [ -z "${agent:-}" ] || kill "$agent" 2>/dev/null || true
  [ -z "${master:-}" ] || kill "$master" 2>/dev/null || true
  rm -rf "$master_log" "$log" "$root/${host:?}" "$root/health/${host:?}" "$root/health/nonroot-link-$$"
}
trap cleanup EXIT
"$demo_master" 0 >"$master_log" &
master=$!
for _ in $(seq 50); do grep -q listening "$master_log" && break; sleep 0.1; done
port=$(sed -n 's/.*127.0.0.1:\([0-9]*\).*/\1/p' "$master_log" | head -1)
run_agent() {  # the command and its prefix, until the first report
  env -i MASTER_ENDPOINT="http://127.0.0.1:$port" AGENT_HOSTNAME="$host" REPORT_INTERVAL_SECONDS=1 \
    AGENT_LOG_FORMAT=logfmt no_proxy=127.0.0.1 PATH=/usr/bin:/bin "$@" 2>"$log" &
  agent=$!
  for _ in $(seq 100); do grep -q "Status report succeeded" "$log" && break; sleep 0.1; done
}
stop_agent() {
  kill -TERM "$agent" 2>/dev/null || true
  local status=0
  wait "$agent" || status=$?
  agent=
  [ $status -eq 0 ] || { cat "$log"; fail "the agent ended with status $status"; }
}

# The earlier layout: a root agent's state, a 0600 health file root wrote, and what an attacker
# with a moment's write access might have planted.
run_agent /usr/bin/tovik-agent
stop_agent
grep -q '"id":"node-1"' "$root/$host/node.json" || fail "the root agent saved no node-1"
printf '{"ok":true}' >"$root/health/$host/gpu-root.json"
chmod 0600 "$root/health/$host/gpu-root.json"
ln -s /etc/shadow "$root/$host/machine-id.link"
ln -s /etc "$root/health/nonroot-link-$$"
: >"$root/$host/.node.json.0123456789abcdef.tmp"
[ "$(stat -c %U "$root/$host/node.json")" = root ] || fail "the root agent's node.json is not root's"

# What the unit does before the start, as root; then its ExecStart as its user.
pre=$(setting ExecStartPre)
read -r -a pre_command <<<"${pre#+}"
"${pre_command[@]}"
read -r -a start_command <<<"$(setting ExecStart)"
run_agent setpriv --reuid="$uid" --regid="$gid" --init-groups --bounding-set=-all,+dac_read_search \
  --inh-caps=-all,+dac_read_search --ambient-caps=-all,+dac_read_search -- "${start_command[@]}"
status_of() { sed -n "s/^$1:[[:space:]]*//p" "/proc/$agent/status"; }
[ "$(status_of Uid | awk '{print $1, $2}')" = "$uid $uid" ] || fail "the agent's uids: $(status_of Uid)"
[ "$(status_of Gid | awk '{print $1, $2}')" = "$gid $gid" ] || fail "the agent's gids: $(status_of Gid)"
for set in CapEff CapPrm CapBnd CapAmb; do
  [ "$(status_of $set)" = 0000000000000004 ] || fail "$set is $(status_of $set)"
done
stop_agent
cat "$log"
grep -q "Status report succeeded" "$log" || fail "the agent did not report as $user"
grep -q '"id":"node-1"' "$root/$host/node.json" || fail "node.json no longer holds node-1"
grep -q "gpu-root" "$log" || fail "the 0600 health file root wrote was not shipped"
[ "$(grep -c 'registered node-' "$master_log")" = 2 ] || fail "registrations: $(grep registered "$master_log")"
! grep -q 'registered node-2' "$master_log" || fail "the agent registered as a new node"

owned() {  # path owner mode
  [ "$(stat -c '%U %a' "$1")" = "$2 $3" ] || fail "$1 is $(stat -c '%U %a' "$1"), not $2 $3"
}
owned "$root" "$user" 755
owned "$root/$host" "$user" 700
owned "$root/$host/node.json" "$user" 600
owned "$root/$host/agent.lock" "$user" 600
owned "$root/health/$host" "$user" 755
owned "$root/health/$host/gpu-root.json" root 600
owned /etc/shadow root 640
owned /etc root 755
[ -L "$root/$host/machine-id.link" ] || fail "the planted link is gone"
[ "$(stat -c %U "$root/$host/machine-id.link")" = root ] || fail "the planted link changed hands"

# The binary as any user: a state it does not own is the clear error, no change of owner.
chown root:root "$root/$host"
chmod 0700 "$root/$host"
status=0
env -i MASTER_ENDPOINT="http://127.0.0.1:$port" AGENT_HOSTNAME="$host" AGENT_LOG_FORMAT=logfmt PATH=/usr/bin:/bin \
  setpriv --reuid="$uid" --regid="$gid" --init-groups -- /usr/bin/tovik-agent 2>"$log" || status=$?
[ $status -eq 1 ] || fail "an agent over root's state ended with $status"
grep -q "Failed to load configuration.*cannot be written by user $user (uid $uid).*owned by root (uid 0)" "$log" \
  || { cat "$log"; fail "no clear word for a state root's directory"; }
owned "$root/$host" root 700
echo "non-root-test: passed"
