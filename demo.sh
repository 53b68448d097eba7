#!/usr/bin/env bash
# A short demonstration of the suite, run by ./build.sh: the parameter and
# tilt-file languages, image arithmetic, and the main job, a map made from a
# tilt series (its files stay in <build>/demo).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")"
bin=$build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== y7 suite: built libraries and plug-ins"
ls "$build/lib" | grep -E '^liby7.*\.so$' | sed 's/^/   /' || true
ls "$build/lib/y7plugins" 2>/dev/null | sed 's/^/   plug-in /' || true

for d in demo.d/*.sh; do
  [ -e "$d" ] || continue
  # shellcheck source=/dev/null
  bin=$bin work=$work bash "$d"
done
