#!/usr/bin/env bash
# The main job: a specimen projected into a tilt series, the series made with
# newseries, its map with backproject, the map checked and looked at. The
# results stay in <build>/demo.
set -euo pipefail
for p in newseries backproject y7info y7crop y7join y7mosaic; do
  [ -x "$bin/$p" ] || exit 0
done
/usr/bin/python3 -c 'import mrcfile, numpy' 2>/dev/null || exit 0
script=$(cd "$(dirname "$0")" && pwd)/phantom.py
bin=$(cd "$bin" && pwd)
out=$(cd "$bin/.." && pwd)/demo
rm -rf "$out"
mkdir -p "$out"
cd "$out"

echo "== a map from a tilt series, in $out"
/usr/bin/python3 "$script" make .
echo "   phantom.mrc: a 64 x 64 x 32 specimen of six balls; tilts.mrc: 41 projections at -60 ... 60 degrees"
echo "   raw.tlt, its start (each image's ORIGIN is where the specimen's centre lies in it):"
sed -n '1,6p' raw.tlt | sed 's/^/      /'
echo "   demo.param:"
sed 's/^/      /' demo.param

"$bin/newseries" demo.param
echo "   newseries demo.param            -> demo.tlt, the series' own tilt file"
"$bin/backproject" demo.param map.mrc
echo "   backproject demo.param map.mrc  -> the map"
"$bin/y7info" -stat map.mrc 2>&1 | sed 's/^/   /'
/usr/bin/python3 "$script" compare phantom.mrc map.mrc | sed 's/^/   /'

# The four central xy sections of the map (first row) and of the phantom.
"$bin/y7crop" -o -32 -32 -2 -s 64 64 4 map.mrc map_mid.mrc
"$bin/y7crop" -s 64 64 4 -o 0 0 14 phantom.mrc phantom_mid.mrc
"$bin/y7join" map_mid.mrc phantom_mid.mrc mid.mrc
"$bin/y7mosaic" -col 4 -out 0 255 -t uint8 mid.mrc sections.tif
echo "   central sections, map above and phantom below: $out/sections.tif"
echo "   (to look at the map itself: $bin/y7view $out/map.mrc)"
