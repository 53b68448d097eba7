#!/bin/sh
# Times y7calc on a 512^3 real32 MRC volume against cp of the same file and
# against numpy with mrcfile, and reports peak memory.
#
#   bench/calc_bench.sh [directory of the built programs] [work directory]
#
# The work directory (default: a new one under $TMPDIR) needs about 2.5 GB.
# Every command runs CALC_BENCH_RUNS times (default 5); the best elapsed time
# counts, and the largest peak memory.
set -eu

bin=${1:-$(dirname "$0")/../build/bin}
work=${2:-}
python=/usr/bin/python3
n=${CALC_BENCH_N:-512}
runs=${CALC_BENCH_RUNS:-5}

if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/calc_bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
y7calc=$(cd "$bin" && pwd)/y7calc
[ -x "$y7calc" ] || { echo "no y7calc in $bin" >&2; exit 1; }
cd "$work"

# Elapsed seconds of one command on a monotonic clock (finer than the
# hundredths of /usr/bin/time) and its peak resident memory in kB: from
# /usr/bin/time when there is one (a small parent, whose own memory before
# the exec counts too), else from the kernel's accounting of the child
# (wait4; python's memory before the exec then counts, some 8 MB).
measure_once() {
  if [ -x /usr/bin/time ]; then
    set -- /usr/bin/time -f %M -o rss.txt "$@"
  fi
  set -- $("$python" -c '
import os, sys, time
t = time.monotonic()
pid = os.fork()
if pid == 0:
    fd = os.open(os.devnull, os.O_WRONLY)
    os.dup2(fd, 1)
    os.execvp(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(time.monotonic() - t, usage.ru_maxrss)
sys.exit(1 if status else 0)' "$@")
  elapsed=$1
  rss=$2
  if [ -x /usr/bin/time ]; then
    rss=$(tail -n 1 rss.txt)
  fi
}

# measure LABEL OUT COMMAND...: best of $runs; sets best and rss_best. With
# fresh=1 the output OUT is removed before every run, so each run makes a new
# file; otherwise OUT is there from an earlier run and each run replaces it
# (cp truncates and rewrites it, y7calc writes a new file and renames it over
# the old one). OUT "-" names no output.
measure() {
  label=$1
  out=$2
  shift 2
  if [ "$out" != - ] && [ "$fresh" != 1 ] && [ ! -e "$out" ]; then "$@" >/dev/null 2>&1; fi
  best=
  rss_best=0
  for _ in $(seq "$runs"); do
    if [ "$out" != - ] && [ "$fresh" = 1 ]; then rm -f "$out"; fi
    measure_once "$@"
    best=$(awk -v a="$best" -v b="$elapsed" 'BEGIN { print (a == "" || b < a) ? b : a }')
    rss_best=$(awk -v a="$rss_best" -v b="$rss" 'BEGIN { print (b > a) ? b : a }')
  done
  printf '%-40s %8.3f s  %8d kB peak\n' "$label" "$best" "$rss_best"
}

echo "making a ${n}^3 real32 MRC volume in $work"
"$python" - "$n" <<'EOF'
import sys
import mrcfile
import numpy as np
n = int(sys.argv[1])
data = np.random.default_rng(1).standard_normal((n, n, n), dtype=np.float32) * 1000
with mrcfile.new("s.mrc", overwrite=True) as m:
    m.set_data(data)
EOF
ls -l s.mrc

cat >numpy_add.py <<'EOF'
import mrcfile
with mrcfile.open("s.mrc", permissive=True) as m:
    data = m.data + 2
with mrcfile.new("np_add.mrc", overwrite=True) as out:
    out.set_data(data)
EOF
cat >numpy_int16.py <<'EOF'
import mrcfile
import numpy as np
with mrcfile.open("s.mrc", permissive=True) as m:
    data = np.clip(np.trunc(m.data), -32768, 32767).astype(np.int16)
with mrcfile.new("np_int16.mrc", overwrite=True) as out:
    out.set_data(data)
EOF

cat s.mrc >/dev/null
rm -f ratios.txt
ratios() {
  awk -v a="$t_add" -v i="$t_int" -v c="$t_cp" -v what="$1" 'BEGIN {
    printf "ratio y7calc + 2 / cp, %s:  %.2f\n", what, a / c
    printf "ratio y7calc int / cp, %s:  %.2f\n", what, i / c
  }'
}
for fresh in 1 0; do
  if [ "$fresh" = 1 ]; then how="new output"; else how="replacing"; fi
  measure "cp s.mrc c.mrc ($how)" c.mrc cp s.mrc c.mrc
  t_cp=$best
  measure "y7calc d.mrc = s.mrc + 2 ($how)" d.mrc "$y7calc" d.mrc = s.mrc + 2
  t_add=$best
  m_add=$rss_best
  measure "y7calc e.mrc = int s.mrc ($how)" e.mrc "$y7calc" e.mrc = int s.mrc
  t_int=$best
  m_int=$rss_best
  ratios "$how" >>ratios.txt
  if [ "$fresh" = 1 ]; then
    t_cp_new=$t_cp t_add_new=$t_add t_int_new=$t_int
  fi
done
fresh=1
# Both files mapped instead (mapped file pages count as resident memory).
measure "y7calc + 2, both files mapped" f.mrc "$y7calc" -cap map -capin map f.mrc = s.mrc + 2
t_map=$best
m_map=$rss_best
# In place on a copy of the volume.
cp s.mrc g.mrc
measure "y7calc g.mrc + 2 (in place)" - "$y7calc" g.mrc + 2
t_inplace=$best
measure "numpy+mrcfile: + 2" np_add.mrc "$python" numpy_add.py
t_np_add=$best
measure "numpy+mrcfile: to int16" np_int16.mrc "$python" numpy_int16.py
t_np_int=$best

echo
cat ratios.txt
awk -v a="$t_add_new" -v i="$t_int_new" -v c="$t_cp_new" -v na="$t_np_add" -v ni="$t_np_int" -v m="$t_map" \
    -v p="$t_inplace" 'BEGIN {
  printf "ratio y7calc + 2 mapped / cp, new output:  %.2f\n", m / c
  printf "ratio y7calc in place / cp, new output:    %.2f\n", p / c
  printf "ratio y7calc + 2 / numpy, new output:      %.2f\n", a / na
  printf "ratio y7calc int / numpy, new output:      %.2f\n", i / ni
}'
chunk_kb=$((16777216 * 4 / 1024))
echo "peak memory: + 2 ${m_add} kB, int ${m_int} kB; both files mapped ${m_map} kB,"
echo "  mapped file pages included (one real32 chunk is ${chunk_kb} kB)"
