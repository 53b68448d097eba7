#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while on a copy
# of its seed corpus. Not part of CI.
#   bench/fuzz.sh [seconds per target, default 120] [target name pattern]
set -euo pipefail
cd "$(dirname "$0")/.."
# Absolute paths throughout: a target may change its working directory.
root=$(pwd)
secs=${1:-120}
pattern=${2:-}
# clang and the libFuzzer and sanitizer runtimes of its version, from Debian.
need=()
command -v clang++ >/dev/null || need+=(clang)
clang_major=$( (clang++ -dumpversion 2>/dev/null || echo 14) | cut -d. -f1)
dpkg -s "libclang-rt-$clang_major-dev" >/dev/null 2>&1 || need+=("libclang-rt-$clang_major-dev")
if ((${#need[@]})); then
  if [[ $(id -u) -ne 0 ]] || ! command -v apt-get >/dev/null; then
    echo "fuzz.sh: please install ${need[*]}" >&2
    exit 1
  fi
  echo "fuzz.sh: installing ${need[*]}"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  clang_major=$(clang++ -dumpversion | cut -d. -f1)
  dpkg -s "libclang-rt-$clang_major-dev" >/dev/null 2>&1 ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "libclang-rt-$clang_major-dev" >/dev/null
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DY7_FUZZ=ON -DY7_BENCH=OFF \
  -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build-fuzz" -j "${FUZZ_JOBS:-$(nproc)}"
shopt -s nullglob
status=0
for bin in "$root"/build-fuzz/fuzz/*; do
  name=$(basename "$bin")
  [[ -n $pattern && $name != *$pattern* ]] && continue
  work=$root/build-fuzz/corpus/$name
  crashes=$root/build-fuzz/crashes/$name
  log=$root/build-fuzz/$name.log
  mkdir -p "$work" "$crashes"
  [[ -d $root/tests/fuzz/corpus/$name ]] && cp -n "$root"/tests/fuzz/corpus/$name/* "$work"/ 2>/dev/null || true
  echo "== $name for ${secs}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
       "$bin" -max_total_time="$secs" -artifact_prefix="$crashes/" "$work" > "$log" 2>&1; then
    echo "   FAILED: see $log and $crashes/"
    status=1
  fi
  tail -n 1 "$log"
done
exit $status
