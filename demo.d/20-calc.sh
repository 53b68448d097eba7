# Image arithmetic on MRC files: a ramp made with numpy, then y7calc.
[ -x "$bin/y7calc" ] || exit 0
/usr/bin/python3 -c 'import mrcfile' 2>/dev/null || exit 0
bin=$(cd "$bin" && pwd)
cd "$work"
/usr/bin/python3 - <<'PY'
import numpy as np, mrcfile
ramp = (np.arange(64 * 64, dtype=np.float32).reshape(64, 64) / 100.0) - 20.0
with mrcfile.new('s.mrc', overwrite=True) as m:
    m.set_data(ramp)
PY
echo "== y7calc: arithmetic on a 64 x 64 real32 MRC image"
set -f  # the operation words include "*"
for cmd in "sum.mrc = s.mrc + 2" "half.mrc = s.mrc * 0.5" "i16.mrc = int16 s.mrc" \
           "zm.mrc = -mean s.mrc" "mod.mrc = abs s.mrc"; do
  # shellcheck disable=SC2086
  "$bin/y7calc" $cmd
  # Shown as it is typed at a shell: a bare "*" would be expanded there.
  echo "   y7calc ${cmd//\*/\'*\'}"
done
/usr/bin/python3 - <<'PY'
import mrcfile
for f in ['sum.mrc', 'half.mrc', 'i16.mrc', 'zm.mrc', 'mod.mrc']:
    with mrcfile.open(f) as m:
        d = m.data
        print('   %-9s %-8s min %9.3f  max %9.3f  mean %9.4f  (read back with mrcfile)'
              % (f, d.dtype, float(d.min()), float(d.max()), float(d.mean())))
PY
