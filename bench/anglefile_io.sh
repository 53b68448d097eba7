#!/bin/sh
# Times anglefile (read, check, write) on generated tilt files of 5,000,
# 10,000 and 20,000 images, once with one file per image and once with one
# stack and offsets, and reports peak memory. Target: 20,000 images under
# 0.5 s; the times should grow in proportion to the number of images.
#
#   bench/anglefile_io.sh [directory of the built programs] [work directory]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
enter_work anglefile "$@"
anglefile=$program
python=/usr/bin/python3

"$python" - <<'PY'
import random
rnd = random.Random(11)
for n in (5000, 10000, 20000):
    for kind in ("files", "stack"):
        order = list(range(1, n + 1))
        rnd.shuffle(order)
        with open(f"{kind}{n}.tlt", "w") as f:
            f.write("TILT SERIES bench\nPARAMETER PIXEL SIZE 0.5 nm\n")
            f.write("AXIS TILT AZIMUTH 85.5 TILT ELEVATION 0.5\n")
            for i in order:
                name = f"img{i:06d}.mrc" if kind == "files" else f"stack.mrc[{i - 1}]"
                f.write(f"IMAGE {i} FILE {name} TILT ANGLE {rnd.uniform(-70, 70):.3f} "
                        f"ROTATION {rnd.uniform(-1, 1):.3f} ORIGIN [ {rnd.uniform(0, 4096):.3f} {rnd.uniform(0, 4096):.3f} ]\n")
            for i in order:
                f.write(f"IMAGE {i} SCALE {rnd.uniform(0.9, 1.1):.6f}\n")
            f.write("END\n")
PY


for kind in files stack; do
  for n in 5000 10000 20000; do
    limit=-
    [ "$n" = 20000 ] && limit=0.5
    measure "$n images, $kind" "$limit" "$anglefile" "$kind$n.tlt"
  done
done
