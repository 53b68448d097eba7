#!/bin/sh
# First frame of the display for a 4096 x 4096 real32 image, under a virtual
# X server with Mesa's software renderer.
#
#   bench/view_bench.sh [view_first_frame binary] [size] [runs]
set -eu
bin=${1:-$(dirname "$0")/../build/bench/view_first_frame}
exec xvfb-run -a -s "-screen 0 1920x1200x24" "$bin" "${2:-4096}" "${3:-5}"
