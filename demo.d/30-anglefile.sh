# Tilt files: read, validate and write back normalised.
[ -x "$bin/anglefile" ] || exit 0
cat > "$work/demo.tlt" <<'TLT'
TILT SERIES demo
PARAMETER PIXEL SIZE 0.5 nm
PARAMETER HIGH TENSION 300 kV SPHERICAL ABERRATION 2.7 mm
AXIS TILT AZIMUTH 85.5
IMAGE 2 FILE stack.mrc[1] TILT ANGLE 0 ORIGIN [ 0 0 ] DEFOCUS 2500 nm [ 0 0 ]
IMAGE 1 FILE stack.mrc[0] TILT ANGLE -60 ORIGIN [ 1.5 -2 ] DEFOCUS 2400 nm [ 0 0 ]
IMAGE 3 FILE stack.mrc[2] TILT ANGLE 60 ORIGIN [ 0.25 3 ] DEFOCUS 2600 nm [ 0 0 ]
END
TLT
echo "== anglefile: a tilt file read, checked and written back in normal form"
"$bin/anglefile" "$work/demo.tlt" | sed 's/^/   /'
