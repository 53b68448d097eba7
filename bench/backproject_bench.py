#!/usr/bin/python3
"""Back-projection quality and speed: the Shepp-Logan phantom as the y-z
plane of a specimen extended along the tilt axis x, projected in the series'
own geometry (a tilt by t about x takes the point (x, y, z) to the image
position (x, cos t y - sin t z) plus the origin), reconstructed by the
backproject driver in both weighting modes and compared with the phantom,
and with scikit-image's filtered back-projection of the same tilts.

usage: backproject_bench.py <directory of the backproject program> [size]
"""
import os
import subprocess
import sys
import tempfile
import time

import mrcfile
import numpy as np
from scipy import ndimage
from skimage.data import shepp_logan_phantom
from skimage.transform import iradon, radon, resize


def project(ph, angles):
    """Line integrals of ph[y, z] along the depth of each tilt, in the
    series' geometry: u = cos t (y - c) - sin t (z - c) + c."""
    n = ph.shape[0]
    c = n / 2
    out = np.empty((len(angles), n), np.float32)
    for i, t in enumerate(np.radians(angles)):
        ct, st = np.cos(t), np.sin(t)
        # Output (u, w) samples the phantom at y = c u + s w, z = -s u + c w.
        m = np.array([[ct, st], [-st, ct]])
        off = np.array([c, c]) - m @ np.array([c, c])
        rot = ndimage.affine_transform(ph, m, offset=off, order=1, mode="constant")
        out[i] = rot.sum(axis=1)
    return out


def corr(a, b):
    a = a - a.mean()
    b = b - b.mean()
    return float((a * b).sum() / np.sqrt((a * a).sum() * (b * b).sum()))


def run(prog, param, out):
    """Runs the driver; its phase times, the wall time and its peak memory (MB)."""
    t0 = time.perf_counter()
    proc = subprocess.Popen([prog, "-t", param, out], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    err = proc.stderr.read()
    _, status, _ = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.perf_counter() - t0
    if proc.returncode != 0:
        sys.exit("backproject failed: " + err)
    times, peak = {}, 0.0
    for line in err.splitlines():
        if line.startswith("peak"):
            peak = float(line.split()[1]) / 1024  # kB
            continue
        key, wall_s, cpu_s, _ = line.rsplit(" ", 3)
        times[key] = (float(wall_s), float(cpu_s))
    return times, wall, peak


def main():
    bindir = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    prog = os.path.join(os.path.abspath(bindir), "backproject")
    ph = resize(shepp_logan_phantom(), (n, n)).astype(np.float32)
    cases = {
        "full 180, 61": -90 + np.arange(61) * 180 / 61,
        "+-60 step 2": np.arange(-60, 61, 2, dtype=float),
    }
    ncpu = os.cpu_count()
    with tempfile.TemporaryDirectory() as d:
        os.chdir(d)
        for name, angles in cases.items():
            sino = project(ph, angles)
            stack = np.repeat(sino[:, :, None], n, axis=2)  # image[y, x] = projection(y)
            with mrcfile.new("stack.mrc", overwrite=True) as m:
                m.set_data(stack)
            with open("s.tlt", "w") as f:
                f.write("TILT SERIES sl\nAXIS TILT AZIMUTH 0\n")
                for i, t in enumerate(angles):
                    f.write(f"IMAGE {i + 1} FILE stack.mrc[{i}] TILT ANGLE {t:.6f} ORIGIN [{n // 2} {n // 2}]\n")
                f.write("END\n")
            # scikit-image reference on the same tilts in its own convention.
            rs = radon(ph, theta=angles, circle=True)
            t0, c0 = time.perf_counter(), time.process_time()
            ref = iradon(rs, theta=angles, filter_name="ramp", circle=True)
            tref, cref = time.perf_counter() - t0, time.process_time() - c0
            print(f"{name}: iradon ramp r = {corr(ref, ph):.4f} ({tref * 1000:.0f} ms wall, {cref * 1000:.0f} ms "
                  f"processor per slice; {cref * n:.1f} s for {n} slices)")
            sym = (corr(ph, ph[::-1, :]), corr(ph, ph[:, ::-1]), corr(ph, ph.T))
            print(f"  the phantom itself against its mirrors y, z and transposed: "
                  f"{sym[0]:.4f} {sym[1]:.4f} {sym[2]:.4f}")
            # scikit-image takes the image axes the other way round: on the
            # transposed phantom its tilts leave the same wedge out as ours.
            same = iradon(radon(ph.T, theta=angles, circle=True), theta=angles, filter_name="ramp", circle=True).T
            print(f"  iradon with the wedge oriented as ours r = {corr(same, ph):.4f}")
            # iradon leaves 0 outside the inscribed circle, which the
            # projections do not cover; compare inside it as well.
            yy, xx = np.mgrid[:n, :n]
            inside = (yy - n / 2) ** 2 + (xx - n / 2) ** 2 < (0.47 * n) ** 2
            print(f"  iradon inside the circle r = {corr(ref[inside], ph[inside]):.4f}")
            for mode, extra in ((2, ""), (1, f"  body: {n}\n")):
                for threads in (1, ncpu) if mode == 2 else (1,):
                    with open("p.param", "w") as f:
                        f.write('tiltseries {\n  tiltfile: "s.tlt"\n  outbase: "sl"\n}\n'
                                f"map {{\n  size: {{{n}, {n}, {n}}}\n  area: 1\n  mode: {mode}\n{extra}"
                                f"  threads: {threads}\n}}\n")
                    times, wall, rss = run(prog, "p.param", "map.mrc")
                    with mrcfile.open("map.mrc") as m:
                        rec = m.data[:, :, n // 2].T  # [y, z]
                    samples = float(n) ** 3 * len(angles)
                    print(f"  mode {mode}, {threads} thread(s): r = {corr(rec, ph):.4f} "
                          f"(inside the circle {corr(rec[inside], ph[inside]):.4f}), "
                          f"mirrored y {corr(rec, ph[::-1, :]):.4f}, mirrored z {corr(rec, ph[:, ::-1]):.4f}, "
                          f"transposed {corr(rec, ph.T):.4f}")
                    ew, ec = times["extract+weight"]
                    sw, sc = times["sum"]
                    print(f"    extract+weight {ew:.2f} s wall {ec:.2f} s processor; sum {sw:.2f} s wall "
                          f"{sc:.2f} s processor ({samples / sc / 1e6:.0f} M samples per processor second, "
                          f"{samples / sw / 1e6:.0f} M/s wall); whole run {wall:.2f} s, peak memory {rss:.0f} MB")
            os.chdir("/")
            os.chdir(d)


if __name__ == "__main__":
    main()
