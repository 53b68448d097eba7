#!/usr/bin/python3
"""The demo's specimen and its tilt series, made with numpy alone.

usage: phantom.py make <directory>
       phantom.py compare <phantom.mrc> <map.mrc>

make writes into <directory>:
  phantom.mrc  the specimen: balls of density 0.5 to 1.5 in a 64 x 64 x 32
               voxel volume (x, y, z), voxel (i, j, k) at the point
               (i - 32, j - 32, k - 16), the map's own convention;
  tilts.mrc    41 projections of 80 x 80 pixels at -60 ... 60 degrees, a tilt
               by t about x taking the point (x, y, z) to the image position
               (x, cos t y - sin t z) plus the image's origin; each image is
               moved by a small known shift, so its origin is (40, 40) plus
               that shift;
  raw.tlt      the tilt file of the series, with those origins;
  demo.param   the parameter file that newseries and backproject read.
compare prints the correlation of the map with the phantom.

Everything is computed from fixed numbers: the same files every run.
"""
import sys

import mrcfile
import numpy as np

SIZE = (64, 64, 32)      # the specimen and the map, x y z
IMAGE = 80               # projection images, IMAGE x IMAGE pixels
TILTS = np.arange(-60, 61, 3, dtype=float)
# Balls: centre x y z (voxels from the centre), radius, density.
BALLS = [
    (0, 0, 0, 9, 1.0),
    (-16, 10, 4, 6, 1.5),
    (14, -12, -5, 7, 0.5),
    (12, 16, 6, 4, 1.2),
    (-14, -16, -3, 5, 0.8),
    (0, 22, -4, 3, 1.5),
]


def shifts():
    """The known shift of each image (pixels, x and y), within +-3."""
    k = np.arange(len(TILTS))
    return np.stack([np.round(3 * np.sin(0.7 * k), 2), np.round(3 * np.cos(1.3 * k), 2)], axis=1)


def phantom():
    """Voxel values, indexed [z, y, x] as mrcfile stores them, averaged over
    2 x 2 x 2 points per voxel."""
    nx, ny, nz = SIZE
    out = np.zeros((nz, ny, nx))
    sub = (np.arange(2) + 0.5) / 2 - 0.5
    z, y, x = np.meshgrid(np.arange(nz) - nz // 2, np.arange(ny) - ny // 2, np.arange(nx) - nx // 2, indexing="ij")
    for dz in sub:
        for dy in sub:
            for dx in sub:
                for cx, cy, cz, r, d in BALLS:
                    inside = (x + dx - cx) ** 2 + (y + dy - cy) ** 2 + (z + dz - cz) ** 2 <= r * r
                    out += d * inside / 8
    return out.astype(np.float32)


def projection(tilt, origin):
    """Line integrals of the balls through each pixel (2 x 2 points per
    pixel), indexed [v, u]: a ball of radius r gives 2 sqrt(r^2 - rho^2) at
    distance rho from its projected centre."""
    t = np.radians(tilt)
    sub = (np.arange(2) + 0.5) / 2 - 0.5
    v, u = np.meshgrid(np.arange(IMAGE, dtype=float), np.arange(IMAGE, dtype=float), indexing="ij")
    out = np.zeros((IMAGE, IMAGE))
    for dv in sub:
        for du in sub:
            for cx, cy, cz, r, d in BALLS:
                pu = cx + origin[0]
                pv = np.cos(t) * cy - np.sin(t) * cz + origin[1]
                rho2 = (u + du - pu) ** 2 + (v + dv - pv) ** 2
                out += d * 2 * np.sqrt(np.clip(r * r - rho2, 0, None)) / 4
    return out.astype(np.float32)


def make(directory):
    with mrcfile.new(f"{directory}/phantom.mrc", overwrite=True) as m:
        m.set_data(phantom())
    centre = IMAGE / 2
    origins = centre + shifts()
    stack = np.stack([projection(t, o) for t, o in zip(TILTS, origins)])
    with mrcfile.new(f"{directory}/tilts.mrc", overwrite=True) as m:
        m.set_data(stack)
    with open(f"{directory}/raw.tlt", "w") as f:
        f.write("TILT SERIES demo\n(* tilted about x; each image's origin is where the specimen's centre lies *)\n")
        f.write("AXIS TILT AZIMUTH 0\n")
        for i, (t, o) in enumerate(zip(TILTS, origins)):
            f.write(f"IMAGE {i + 1} FILE tilts.mrc[{i}] TILT ANGLE {t:g} ORIGIN [ {o[0]:g} {o[1]:g} ]\n")
        f.write("END\n")
    nx, ny, nz = SIZE
    with open(f"{directory}/demo.param", "w") as f:
        f.write(f"""(* the series, and the map made from it *)
tiltseries {{
  tiltfile: "raw.tlt"
  outbase: "demo"
}}
map {{
  size: {{{nx}, {ny}, {nz}}}
  mode: 1
  body: {nz}
  area: 1
}}
""")


def compare(phantom_file, map_file):
    with mrcfile.open(phantom_file) as a, mrcfile.open(map_file) as b:
        p = a.data.astype(np.float64).ravel()
        m = b.data.astype(np.float64).ravel()
    p -= p.mean()
    m -= m.mean()
    r = float((p * m).sum() / np.sqrt((p * p).sum() * (m * m).sum()))
    print(f"correlation of the map with the phantom: {r:.3f}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
