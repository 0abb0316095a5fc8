#!/bin/sh
# Builds the shipped agent (Release, no tests or benchmarks) and its Debian package.
# Usage: scripts/build-package.sh [BUILD_DIR]   (default build-package); prints the .deb's path.
set -eu
cd "$(dirname "$0")/.."
build_dir=${1:-build-package}
scripts/install-deps.sh build >&2
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTOVIK_AGENT_BUILD_TESTS=OFF -DTOVIK_AGENT_BUILD_BENCH=OFF >&2
cmake --build "$build_dir" -j "$(nproc)" >&2
(cd "$build_dir" && cpack -G DEB >&2)
(cd "$build_dir" && ls "$PWD"/tovik-agent_*.deb)
