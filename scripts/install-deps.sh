#!/bin/sh
# Installs the packages needed to build and test the agent on Debian 12 (run as root).
# Safe to run again: apt-get is only called when something is missing.
set -eu
PACKAGES="g++ cmake make pkg-config libcurl4-openssl-dev libtomlplusplus-dev \
libcpp-httplib-dev libgtest-dev libbenchmark-dev curl openssl"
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
