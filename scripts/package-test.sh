#!/bin/bash
# Builds the Debian package and judges it with Debian's tools (lintian --pedantic: no error
# or warning; hardening-check; the unit's systemd-analyze security rating at most 2.0), installs
# it on this machine, checks what it installed (the service's user too), runs the installed
# agent against the demo master for a registration and a report (by hand as root, and as the
# unit runs it: as its own user over a root agent's state, scripts/non-root-test.sh), verifies
# the unit, upgrades it and checks that a disabled service stays disabled, then purges it and
# checks that only the state root and the user are left.
# Usage: scripts/package-test.sh DEMO_MASTER_BINARY   (run as root; needs apt-get)
set -euo pipefail
cd "$(dirname "$0")/.."
demo_master=$(realpath "$1")
fail() { echo "package-test: $*" >&2; exit 1; }

# The package gives the state root to its user; the suites that run after this one on the same
# machine (as root, some without capabilities) find it as it was.
state_owner=$(stat -c %u:%g /private/tovik/agent 2>/dev/null || echo 0:0)
health_owner=$(stat -c %u:%g /private/tovik/agent/health 2>/dev/null || echo 0:0)
restore_state_owner() {
  [ ! -d /private/tovik/agent ] || chown "$state_owner" /private/tovik/agent
  [ ! -d /private/tovik/agent/health ] || chown "$health_owner" /private/tovik/agent/health
}

deb=$(scripts/build-package.sh build-package)
echo "package-test: built $deb"
export DEBIAN_FRONTEND=noninteractive
for p in lintian devscripts; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
    || apt-get install -y -q --no-install-recommends "$p" >/dev/null
done

# The obvious commands make the same /usr package; another prefix is refused by cpack.
plain=$(mktemp -d)
cmake -S . -B "$plain" -DTOVIK_AGENT_BUILD_TESTS=OFF -DTOVIK_AGENT_BUILD_BENCH=OFF >/dev/null
cmake --build "$plain" -j "$(nproc)" >/dev/null
(cd "$plain" && cpack -G DEB >/dev/null)
diff <(dpkg-deb -c "$plain"/tovik-agent_*.deb | awk '{print $6}' | sort) \
  <(dpkg-deb -c "$deb" | awk '{print $6}' | sort) || fail "a plain cmake and cpack make another package"
cmake -S . -B "$plain" -DCMAKE_INSTALL_PREFIX=/opt/tovik >/dev/null
if (cd "$plain" && cpack -G DEB >/dev/null 2>&1); then fail "cpack made a package for /opt/tovik"; fi
rm -rf "$plain"

tags=$(lintian --pedantic "$deb" 2>/dev/null || true)
echo "${tags:-package-test: lintian --pedantic: no tags}"
if echo "$tags" | grep -Eq '^[EW]: '; then fail "lintian reports errors or warnings"; fi
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"; restore_state_owner' EXIT
dpkg-deb -x "$deb" "$unpacked"
for program in tovik-agent tovik-agent-check; do
  hardening=$(hardening-check "$unpacked/usr/bin/$program" 2>/dev/null || true)
  echo "$hardening"
  for feature in "Position Independent Executable" "Stack protected" "Fortify Source functions" \
    "Read-only relocations" "Immediate binding"; do
    echo "$hardening" | grep -q "$feature: yes" || fail "hardening-check: $program: $feature is not yes"
  done
  # Its version is the package record: the TOML reader is neither linked nor loaded.
  if readelf -d "$unpacked/usr/bin/$program" | grep -q 'NEEDED.*libtomlplusplus'; then
    fail "$program loads the TOML library"
  fi
done
if dpkg-query -W -f='${Status}' tovik-agent 2>/dev/null | grep -q "install ok installed"; then
  fail "tovik-agent is already installed here; remove it first"
fi
if ! command -v systemd-analyze >/dev/null; then apt-get install -y -q --no-install-recommends systemd; fi
apt-get install -y -q --no-install-recommends "$deb" >/dev/null

expected="/usr/bin/tovik-agent /usr/bin/tovik-agent-check /usr/lib/systemd/system/tovik-agent.service
/etc/default/tovik-agent /usr/share/doc/tovik-agent/README.md /usr/share/doc/tovik-agent/copyright
/usr/share/doc/tovik-agent/changelog.gz /usr/share/man/man8/tovik-agent.8.gz
/usr/share/man/man8/tovik-agent-check.8.gz /usr/lib/sysusers.d/tovik-agent.conf
/usr/libexec/tovik-agent/tovik-agent-chown-state"
for f in $expected; do dpkg -L tovik-agent | grep -qx "$f" || fail "dpkg -L lacks $f"; done
dpkg-query -W -f='${Conffiles}\n' tovik-agent | grep -q "/etc/default/tovik-agent" \
  || fail "/etc/default/tovik-agent is not a conffile"
dpkg-query -W -f='${Depends}\n' tovik-agent | grep -q libcurl4 || fail "no computed dependencies"
[ -d /private/tovik/agent ] || fail "the state root was not created"
getent passwd tovik-agent >/dev/null || fail "the install made no tovik-agent user"
[ "$(stat -c %U /private/tovik/agent)" = tovik-agent ] || fail "the state root is not the user's"
files=$(dpkg -L tovik-agent | while read -r f; do [ -f "$f" ] && echo "$f"; done)

# The unit as systemd reads it (the agent's binary must exist for this), and its exposure.
systemd-analyze verify /usr/lib/systemd/system/tovik-agent.service
rating=$(systemd-analyze security --offline=true /usr/lib/systemd/system/tovik-agent.service \
  2>/dev/null | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
echo "package-test: systemd-analyze security rates the unit ${rating:-?}"
awk -v r="${rating:-99}" 'BEGIN { exit !(r <= 2.0) }' || fail "the unit rates ${rating:-?}, above 2.0"
# The first install had no endpoint: nothing was enabled.
wants=/etc/systemd/system/multi-user.target.wants/tovik-agent.service
[ ! -e "$wants" ] || fail "the service was enabled without an endpoint"

# --version starts nothing: one line with the version and the build's commit.
version_line=$(MASTER_ENDPOINT=http://127.0.0.1:9 /usr/bin/tovik-agent --version)
case "$version_line" in "tovik-agent "[0-9]*" (revision "*")") ;; *) fail "tovik-agent --version: $version_line" ;; esac

# The installed check tool: a clean node once a health file is there, nothing written.
check_host=package-check-a-b-0
mkdir -p "/private/tovik/agent/health/$check_host"
printf '{"ok":true}' > "/private/tovik/agent/health/$check_host/gpu-check.json"
MASTER_ENDPOINT=http://127.0.0.1:9 AGENT_HOSTNAME=$check_host PATH=/usr/bin:/bin \
  /usr/bin/tovik-agent-check || fail "tovik-agent-check did not find a clean node"
[ ! -e "/private/tovik/agent/$check_host" ] || fail "tovik-agent-check wrote a state directory"
body=$(MASTER_ENDPOINT=http://127.0.0.1:9 AGENT_HOSTNAME=$check_host /usr/bin/tovik-agent-check --body)
case "$body" in *'"health":{"gpu-check":{"ok":true}}}') ;; *) fail "tovik-agent-check --body: $body" ;; esac
rm -rf "/private/tovik/agent/health/${check_host:?}"

# The installed agent registers and reports when an admin runs it by hand as root.
scripts/smoke-test-agent.sh "$demo_master" /private/tovik/agent /usr/bin/tovik-agent
# As the unit runs it: its own user, one capability, over a root agent's state.
scripts/non-root-test.sh "$demo_master"

# Enabled at the first install with an endpoint, disabled by the admin, upgraded: still
# disabled. The helpers' state needs no running systemd.
apt-get purge -y -q tovik-agent >/dev/null
printf 'MASTER_ENDPOINT=http://127.0.0.1:9\n' > /etc/default/tovik-agent
apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-confold "$deb" >/dev/null
[ -L "$wants" ] || fail "the first install with an endpoint did not enable the service"
systemctl --root=/ disable tovik-agent.service 2>/dev/null
[ ! -e "$wants" ] || fail "systemctl --root=/ disable left the service enabled"
repacked=$(mktemp -d)
dpkg-deb -R "$deb" "$repacked/root"
sed -i 's/^Version: \(.*\)$/Version: \1+upgrade1/' "$repacked/root/DEBIAN/control"
dpkg-deb -b "$repacked/root" "$repacked/upgrade.deb" >/dev/null
apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-confold \
  "$repacked/upgrade.deb" >/dev/null
dpkg-query -W -f='${Version}' tovik-agent | grep -q '+upgrade1' || fail "the upgrade did not happen"
[ ! -e "$wants" ] || fail "the upgrade enabled a disabled service"
rm -rf "$repacked"

apt-get purge -y -q tovik-agent >/dev/null
for f in $files; do [ ! -e "$f" ] || fail "$f is left after purge"; done
[ ! -e /usr/share/doc/tovik-agent ] || fail "the doc directory is left after purge"
[ -d /private/tovik/agent ] || fail "the state root must be kept on purge"
getent passwd tovik-agent >/dev/null || fail "the purge removed the tovik-agent user"
[ ! -e /etc/default/tovik-agent ] || fail "the environment file is left after purge"
echo "package-test: passed"
