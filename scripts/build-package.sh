#!/bin/sh
# Builds the shipped agent (Release, no tests or benchmarks, Debian's build flags with every
# hardening feature) and its Debian package.
# Usage: scripts/build-package.sh [BUILD_DIR]   (default build-package); prints the .deb's path.
set -eu
cd "$(dirname "$0")/.."
build_dir=${1:-build-package}
scripts/install-deps.sh build >&2
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DTOVIK_AGENT_BUILD_TESTS=OFF -DTOVIK_AGENT_BUILD_BENCH=OFF >&2
cmake --build "$build_dir" -j "$(nproc)" >&2
rm -f "$build_dir"/tovik-agent_*.deb
(cd "$build_dir" && cpack -G DEB >&2)
(cd "$build_dir" && ls "$PWD"/tovik-agent_*.deb)
