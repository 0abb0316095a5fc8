#!/bin/bash
# Builds every fuzz target with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer,
# the agent's code instrumented too) and runs each for a bounded time from its corpus in the
# repository, a few at a time. Any report fails the run (the sanitizers stop at their first), with
# the reproducer's bytes in hex and the commands to replay it and to keep it as a regression case.
# New inputs the fuzzer finds go to a temporary directory: the repository's corpus is only read.
# Usage: scripts/fuzz.sh [SECONDS_EACH [TARGET...]]   (default: 60 s, every target)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
for p in clang libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends clang libclang-rt-14-dev
    break
  fi
done
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DTOVIK_AGENT_BUILD_FUZZ=ON \
  -DTOVIK_AGENT_BUILD_TESTS=OFF -DTOVIK_AGENT_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null
if [ $# -gt 0 ]; then
  targets=("$@")
else
  read -r -a targets <<<"$(sed -n '/^set(TOVIK_FUZZ_TARGETS/,/)/p' fuzz/targets.cmake \
    | sed 's/set(TOVIK_FUZZ_TARGETS//; s/)//' | tr '\n' ' ')"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_one() {
  local target=$1 dir="$work/$1"
  mkdir -p "$dir/new" "$dir/found"
  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build-fuzz/fuzz/tovik_${target}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/found/" \
    "$dir/new" "fuzz/corpus/$target" >"$dir/log" 2>&1
}

jobs=$(($(nproc) > 8 ? 4 : ($(nproc) + 1) / 2))
status=0
pending=("${targets[@]}")
while [ ${#pending[@]} -gt 0 ]; do
  batch=("${pending[@]:0:$jobs}")
  pending=("${pending[@]:$jobs}")
  pids=()
  for target in "${batch[@]}"; do
    run_one "$target" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    target=${batch[$i]}
    if wait "${pids[$i]}"; then
      runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target/log")
      echo "fuzz: $target: clean, ${runs:-?} inputs in ${seconds} s"
    else
      status=1
      echo "fuzz: $target: FAILED" >&2
      tail -n 40 "$work/$target/log" >&2
      for found in "$work/$target/found/"*; do
        [ -e "$found" ] || continue
        name=$(basename "$found")
        echo "fuzz: reproducer $name, $(wc -c <"$found") bytes, in hex:" >&2
        od -An -tx1 -v "$found" | tr -d ' \n' >&2
        echo >&2
        echo "fuzz: replay: echo $(base64 -w0 "$found") | base64 -d > /tmp/$name &&" \
          "build-fuzz/fuzz/tovik_${target}_fuzz /tmp/$name" >&2
        echo "fuzz: keep it: cp /tmp/$name fuzz/corpus/$target/ (the ordinary suite replays it)" >&2
      done
    fi
  done
done
exit $status
