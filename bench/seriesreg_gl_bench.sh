#!/bin/sh
# Display of seriesreg under a virtual X server (Mesa's software renderer):
# time of one "next image" step (load, resample, upload, draw) for 2048 x 2048
# images, of an upload with its drawing alone, and of the redraw that
# previews an arrow-key move.
#   sh bench/seriesreg_gl_bench.sh <build dir> [size] [count]
set -e
host="$(cd "$1" && pwd)/tests/seriesreg_gl_host"
size="${2:-2048}"
count="${3:-8}"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$host" make "$dir" "$size" "$count"
cd "$dir"
xvfb-run -a -n 190 "$host" p.param bench 2>/dev/null | grep -v '^status:'
