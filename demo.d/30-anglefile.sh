# Tilt files: read, validate and write back normalised.
[ -x "$bin/anglefile" ] || exit 0
cat > "$work/demo.tlt" <<'TLT'
TILT SERIES demo
PARAMETER PIXEL SIZE 0.5 nm
PARAMETER HIGH TENSION 300 kV SPHERICAL ABERRATION 2.7 mm
AXIS TILT AZIMUTH 85.5
(* 512 x 512 images: the specimen's origin near each image's centre *)
IMAGE 2 FILE stack.mrc[1] TILT ANGLE 0 ORIGIN [ 256 256 ] DEFOCUS 2500 nm [ 0 0 ]
IMAGE 1 FILE stack.mrc[0] TILT ANGLE -60 ORIGIN [ 257.5 254 ] DEFOCUS 2400 nm [ 0 0 ]
IMAGE 3 FILE stack.mrc[2] TILT ANGLE 60 ORIGIN [ 256.25 259 ] DEFOCUS 2600 nm [ 0 0 ]
END
TLT
echo "== anglefile: a tilt file read, checked and written back in normal form"
"$bin/anglefile" "$work/demo.tlt" | sed 's/^/   /'
