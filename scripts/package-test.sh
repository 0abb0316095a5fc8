#!/bin/bash
# Builds the Debian package, installs it on this machine, checks what it installed, runs the
# installed agent against the demo master for a registration and a report, verifies the unit,
# then purges the package and checks that only the state root is left.
# Usage: scripts/package-test.sh DEMO_MASTER_BINARY   (run as root; needs apt-get)
set -euo pipefail
cd "$(dirname "$0")/.."
demo_master=$(realpath "$1")
fail() { echo "package-test: $*" >&2; exit 1; }

deb=$(scripts/build-package.sh build-package)
echo "package-test: built $deb"
export DEBIAN_FRONTEND=noninteractive
if dpkg-query -W -f='${Status}' tovik-agent 2>/dev/null | grep -q "install ok installed"; then
  fail "tovik-agent is already installed here; remove it first"
fi
if ! command -v systemd-analyze >/dev/null; then apt-get install -y -q --no-install-recommends systemd; fi
apt-get install -y -q --no-install-recommends "$deb" >/dev/null

expected="/usr/bin/tovik-agent /usr/lib/systemd/system/tovik-agent.service /etc/default/tovik-agent
/usr/share/doc/tovik-agent/README.md"
for f in $expected; do dpkg -L tovik-agent | grep -qx "$f" || fail "dpkg -L lacks $f"; done
dpkg-query -W -f='${Conffiles}\n' tovik-agent | grep -q "/etc/default/tovik-agent" \
  || fail "/etc/default/tovik-agent is not a conffile"
dpkg-query -W -f='${Depends}\n' tovik-agent | grep -q libcurl4 || fail "no computed dependencies"
[ -d /private/tovik/agent ] || fail "the state root was not created"
files=$(dpkg -L tovik-agent | while read -r f; do [ -f "$f" ] && echo "$f"; done)

# The unit as systemd reads it (the agent's binary must exist for this).
systemd-analyze verify /usr/lib/systemd/system/tovik-agent.service

# The installed agent registers and reports.
scripts/smoke-test-agent.sh "$demo_master" /private/tovik/agent /usr/bin/tovik-agent

apt-get purge -y -q tovik-agent >/dev/null
for f in $files; do [ ! -e "$f" ] || fail "$f is left after purge"; done
[ ! -e /usr/share/doc/tovik-agent ] || fail "the doc directory is left after purge"
[ -d /private/tovik/agent ] || fail "the state root must be kept on purge"
echo "package-test: passed"
