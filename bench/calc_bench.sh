#!/bin/sh
# Times y7calc on a 512^3 real32 MRC volume against cp of the same file and
# against numpy with mrcfile, and reports peak memory.
#
#   bench/calc_bench.sh [directory of the built programs] [work directory]
#
# The work directory (default: a new one under $TMPDIR) needs about 2.5 GB.
# Every command runs three times; the best elapsed time counts.
set -eu

bin=${1:-$(dirname "$0")/../build/bin}
work=${2:-}
python=/usr/bin/python3
n=${CALC_BENCH_N:-512}

if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/calc_bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
y7calc=$(cd "$bin" && pwd)/y7calc
[ -x "$y7calc" ] || { echo "no y7calc in $bin" >&2; exit 1; }
cd "$work"

# Peak resident memory in kB and elapsed seconds of one command: from
# /usr/bin/time -v when there is one, else from the kernel's accounting of
# the child (wait4 through python).
measure_once() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -v "$@" >/dev/null 2>time.log
    elapsed=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' time.log |
      awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; print s }')
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.log)
  else
    set -- $("$python" -c '
import os, sys, time
t = time.monotonic()
pid = os.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(time.monotonic() - t, usage.ru_maxrss)
sys.exit(1 if status else 0)' "$@")
    elapsed=$1
    rss=$2
  fi
}

# measure LABEL COMMAND...: best of three; sets best and rss_best.
measure() {
  label=$1
  shift
  best=
  rss_best=0
  for _ in 1 2 3; do
    measure_once "$@"
    best=$(awk -v a="$best" -v b="$elapsed" 'BEGIN { print (a == "" || b < a) ? b : a }')
    rss_best=$(awk -v a="$rss_best" -v b="$rss" 'BEGIN { print (b > a) ? b : a }')
  done
  printf '%-34s %8.3f s  %8d kB peak\n' "$label" "$best" "$rss_best"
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
measure "cp s.mrc c.mrc" cp s.mrc c.mrc
t_cp=$best
measure "y7calc d.mrc = s.mrc + 2" "$y7calc" d.mrc = s.mrc + 2
t_add=$best
m_add=$rss_best
measure "y7calc e.mrc = int s.mrc" "$y7calc" e.mrc = int s.mrc
t_int=$best
m_int=$rss_best
# With sections read and written by call instead of mapped, the resident
# memory shows the sections themselves (mapped file pages count as resident).
measure "y7calc + 2, sections by call" "$y7calc" -cap call -capin call f.mrc = s.mrc + 2
m_call=$rss_best
measure "numpy+mrcfile: + 2" "$python" numpy_add.py
t_np_add=$best
measure "numpy+mrcfile: to int16" "$python" numpy_int16.py
t_np_int=$best

echo
awk -v a="$t_add" -v i="$t_int" -v c="$t_cp" -v na="$t_np_add" -v ni="$t_np_int" 'BEGIN {
  printf "ratio y7calc + 2 / cp:          %.2f\n", a / c
  printf "ratio y7calc int / cp:          %.2f\n", i / c
  printf "ratio y7calc + 2 / numpy:       %.2f\n", a / na
  printf "ratio y7calc int / numpy:       %.2f\n", i / ni
}'
chunk_kb=$((16777216 * 4 / 1024))
echo "peak memory: + 2 ${m_add} kB, int ${m_int} kB, mapped file pages included;"
echo "  + 2 with sections by call ${m_call} kB (one real32 chunk is ${chunk_kb} kB)"
