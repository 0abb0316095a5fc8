#!/bin/sh
# Installs the Debian 12 packages the agent needs (run as root). Safe to run again: apt-get is
# only called when something is missing.
#   scripts/install-deps.sh          everything: build, tests, benchmarks, packaging
#   scripts/install-deps.sh build    only what building and packaging the shipped agent needs
#   scripts/install-deps.sh demo     that and the demo master's HTTP library
set -eu
BUILD="g++ cmake make pkg-config libcurl4-openssl-dev libtomlplusplus-dev zlib1g-dev libssl-dev dpkg-dev
file"
TEST="libcpp-httplib-dev libgtest-dev libbenchmark-dev curl openssl shellcheck
python3-kubernetes python3-yaml clang-format iproute2 prometheus-node-exporter valgrind
python3-fusepy fuse3"
case "${1:-all}" in
  build) PACKAGES="$BUILD" ;;
  demo) PACKAGES="$BUILD libcpp-httplib-dev" ;;
  all) PACKAGES="$BUILD $TEST" ;;
  *) echo "usage: $0 [build|demo]" >&2; exit 2 ;;
esac
missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
fi
