#!/bin/sh
# y7impose on a container of 10^6 three-dimensional records over 1000
# position lists that refers to one 256 MB image:
#   the open alone (the reference check reads the whole image for its
#   SHA-512 checksum; a run with -dim alone writes nothing) against sha512sum
#   of the image file, and a rewrite of every record's matrix, shift and score
#   against a numpy memmap rewrite of the same fields.
# Usage: impose_bench.sh <bin dir> [MB]; the container maker is $IMPOSE_MAKE,
# else the one the build tree keeps beside the benchmarks.
set -e
bin=$(cd "$1" && pwd)
mb=${2:-256}
make=${IMPOSE_MAKE:-$bin/../bench/impose_make}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$make" "$dir" "$mb"
export Y7FILEPATH="$dir"
cd "$dir"
now() { date +%s.%N; }
best() {  # best of three runs of the command, in seconds
  b=
  for i in 1 2 3; do
    t0=$(now); "$@" > /dev/null; t1=$(now)
    b=$(echo "$t0 $t1 $b" | awk '{t = $2 - $1; if ($3 == "" || t < $3) print t; else print $3}')
  done
  echo "$b"
}
echo "image $(du -m img | cut -f1) MB, container $(du -m c.y7 | cut -f1) MB"
echo "open and check (y7impose -dim 3):  $(best "$bin/y7impose" -dim 3 c.y7 coo) s"
echo "sha512sum of the image:            $(best sha512sum img) s"
echo "rewrite (y7impose -dim 3 -e 10 20 30 -b 1 2 3): $(best "$bin/y7impose" -dim 3 -e 10 20 30 -b 1 2 3 c.y7 coo) s"
# The records begin behind the Coo object's meta {3, 10^6}, found once by the
# meta and the first record's box index and position (2, 0).
/usr/bin/python3 -c '
import numpy as np
meta = np.array([3, 1000000, 2, 0], dtype="<u4").tobytes()
print(open("c.y7", "rb").read().find(meta) + 8)' > offset
cat > rewrite.py <<'PY'
import numpy as np
start = int(open("offset").read())
rec = np.dtype([("box", "<u4"), ("pos", "<u4"), ("A", "<f8", 9), ("b", "<f8", 3), ("score", "<f8")])
r = np.memmap("c.y7", dtype=rec, mode="r+", offset=start, shape=(1000000,))
r["A"] = np.arange(9.0)
r["b"] = (1.0, 2.0, 3.0)
r["score"] = np.finfo(np.float64).min
r.flush()
PY
echo "numpy memmap rewrite:              $(best /usr/bin/python3 rewrite.py) s"
