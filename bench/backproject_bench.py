#!/usr/bin/python3
"""Back-projection quality and speed: the Shepp-Logan phantom as the y-z
plane of a specimen extended along the tilt axis x, projected in the series'
own geometry (a tilt by t about x takes the point (x, y, z) to the image
position (x, cos t y - sin t z) plus the origin), reconstructed by the
backproject driver in both weighting modes and compared with the phantom,
and with scikit-image's filtered back-projection of the same tilts.

Then the speed of every geometry: a 256^3 map from 61 projections of 256^2
with the tilt axis along map x and without image rotations (the special
case), against azimuth 30 with image rotations of +-2 degrees and other
geometries, one thread, summing in processor time (in memory, and written
to a file with the writing beside it); the whole map against
iradon slice by slice, all cores against one thread (the summing in memory,
and with the map written to its file); and the peak memory of
a 1024 x 1024 x 256 map from 61 projections of 1024^2 written to a file,
measured with /usr/bin/time -v, against 1.5 x the projections' bytes + one
slab + 64 MiB. Each speed figure is the fastest of several rounds (--rounds,
5 by default), with the median beside it; the machine's load goes with
the figures. Beside each geometry's speed, its accuracy at sampling 1 and 2:
a map of Gaussian blobs (--accuracy-size, 96^3 by default) against the
straightforward summing of the same projections in numpy.

Then thin, long maps (--thin alone runs only these): n x 2 x 2 and 2 x n x 2
from 41 images of 128^2, tilts -60 to 60 about the axis at azimuth -35, mode
2, for n = 4000, 8000, 16000 and 70000 (--thin-lengths): the time of the
weighting and of the whole run and the peak memory, beside the largest
difference to the straightforward summing (as far as its padded transforms
fit this machine, n = 8000 by default: --thin-accuracy-up-to), and to the
summing whose projections are padded three times as far (n = 4000:
--thin-wide-up-to).

Then maps of every shape against the whole map of the same series in one
run (--shapes alone runs only these): from 61 images of 256^2 with
rotations of +-2 degrees and shifts, in modes 2 and 1 (body 200), the whole
256^3 map and, at azimuth 30, n x 2 x 2, 2 x n x 2 and 2 x 2 x n for
n = 1000, 2000, 3500, 4000, 5000, 8000 and 16000 (--shape-lengths) and
3000 x 3 x 3; at the azimuths 0, -35, 47, 90 and 120 the middle length and
3000 x 3 x 3: processor time on one thread and wall time on all threads,
as ratios to the whole map's, beside the largest difference to the whole
map on the voxels the two share and to the straightforward summing (mode 2
up to n = 4000, mode 1 up to 1000: --shape-accuracy-up-to 4000,1000).

usage: backproject_bench.py <directory of the backproject program> [size] [--speed-only] [--rounds N]
       [--accuracy-size N] [--thin] [--thin-lengths N,N,...] [--thin-accuracy-up-to N] [--thin-wide-up-to N]
       [--shapes] [--shape-lengths N,N,...] [--shape-accuracy-up-to N,N] [--threads N] [--long]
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
    """Runs the driver; its phase times, the wall time and its peak memory
    (MB). Without an output the map is summed in memory and dropped."""
    t0 = time.perf_counter()
    args = [prog, "-t", param, out] if out else [prog, "-t", "-m", param]
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    err = proc.stderr.read()
    _, status, _ = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.perf_counter() - t0
    if proc.returncode != 0:
        sys.exit("backproject failed: " + err)
    times, peak = {}, 0.0
    for line in err.splitlines():
        if line.startswith("peak address space") or line.startswith("threads"):
            continue
        if line.startswith("peak"):
            peak = float(line.split()[1]) / 1024  # kB
            continue
        key, wall_s, cpu_s, _ = line.rsplit(" ", 3)
        times[key] = (float(wall_s), float(cpu_s))
    return times, wall, peak


def load():
    return os.getloadavg()[0]


def write_series(name, images, angles, azimuth=0.0, rotations=None, origins=None):
    """An MRC stack of images[y, x] and its tilt file (each image's origin
    its centre pixel unless origins are given)."""
    with mrcfile.new(name + ".mrc", overwrite=True) as m:
        m.set_data(images)
    ny, nx = images.shape[1:]
    with open(name + ".tlt", "w") as f:
        f.write(f"TILT SERIES {name}\nAXIS TILT AZIMUTH {azimuth}\n")
        for i, t in enumerate(angles):
            rot = f" ROTATION {rotations[i]:.6f}" if rotations is not None else ""
            at = f"{nx // 2} {ny // 2}" if origins is None else f"{origins[i, 0]:.4f} {origins[i, 1]:.4f}"
            f.write(f"IMAGE {i + 1} FILE {name}.mrc[{i}] TILT ANGLE {t:.6f} ORIGIN [{at}]{rot}\n")
        f.write("END\n")


def param(name, size, mode=2, threads=1):
    with open(name + ".param", "w") as f:
        f.write(f'tiltseries {{\n  tiltfile: "{name}.tlt"\n  outbase: "{name}_series"\n}}\n'
                f"map {{\n  size: {{{size[0]}, {size[1]}, {size[2]}}}\n  area: 1\n  mode: {mode}\n"
                f"  threads: {threads}\n}}\n")
    return name + ".param"


GEOMETRIES = [
    # label, azimuth, rotations (None: none; "alternating": +2 and -2 in
    # turn; "one": -7 on a single image)
    ("azimuth 0, no rotation", 0.0, None),
    ("azimuth 30, rotations +-2", 30.0, "alternating"),
    ("azimuth 0, rotations +-2", 0.0, "alternating"),
    ("azimuth 0.5", 0.5, None),
    ("azimuth 90", 90.0, None),
    ("azimuth 90, rotations +-2", 90.0, "alternating"),
    ("azimuth -85", -85.0, None),
    ("azimuth 0, one rotation -7", 0.0, "one"),
]


def rotations(kind, count):
    if kind == "alternating":
        return np.where(np.arange(count) % 2 == 0, 2.0, -2.0)
    if kind == "one":
        r = np.zeros(count)
        r[count // 3] = -7.0
        return r
    return None


def specimen(n, count=60, seed=7):
    """Gaussian blobs (centre in map pixels from the map's centre, width),
    small ones carrying power up to Nyquist."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-0.35 * n, 0.35 * n, (count, 3))
    widths = rng.choice([0.6, 0.8, 1.0, 1.5, 2.5], count)
    return centres, widths


def geometry_matrix(tilt, azimuth, rotation):
    """The projection matrix A (image position A^T c + origin) of a tilt
    about the axis at `azimuth` degrees from map x in the map's x-y plane,
    the image turned by the azimuth and its own rotation."""
    t, f, a = np.radians(tilt), np.radians(azimuth + rotation), np.radians(azimuth)
    turn = np.array([[np.cos(a), np.sin(a), 0], [-np.sin(a), np.cos(a), 0], [0, 0, 1]])
    p = np.array([[np.cos(f), -np.sin(f)], [np.sin(f), np.cos(f)]]) @ np.array(
        [[1, 0, 0], [0, np.cos(t), -np.sin(t)]]) @ turn
    return np.vstack([p, np.array([0, np.sin(t), np.cos(t)]) @ turn]).T


def blob_images(blobs, angles, azimuth, rots, big, s):
    """Exact projections of the blobs on images of big^2 pixels, s image
    pixels per map pixel, the origin at pixel big // 2."""
    centres, widths = blobs
    yy, xx = np.mgrid[:big, :big].astype(np.float64)
    out = np.zeros((len(angles), big, big), np.float32)
    for i, (t, r) in enumerate(zip(angles, rots)):
        A = geometry_matrix(t, azimuth, r)
        pos = centres @ A[:, :2] * s + big // 2
        img = np.zeros((big, big))
        for (px, py), w in zip(pos, widths):
            sw = w * s
            lo_x, hi_x = int(max(0, px - 5 * sw)), int(min(big, px + 5 * sw + 2))
            lo_y, hi_y = int(max(0, py - 5 * sw)), int(min(big, py + 5 * sw + 2))
            gx, gy = xx[lo_y:hi_y, lo_x:hi_x] - px, yy[lo_y:hi_y, lo_x:hi_x] - py
            img[lo_y:hi_y, lo_x:hi_x] += np.exp(-(gx * gx + gy * gy) / (2 * sw * sw))
        out[i] = img
    return out


def blob_truth(blobs, n):
    centres, widths = blobs
    g = np.arange(n) - n // 2
    out = np.zeros((n, n, n))
    for (cx, cy, cz), w in zip(centres, widths):
        ex, ey, ez = (np.exp(-(g - c) ** 2 / (2 * w * w)) for c in (cx, cy, cz))
        out += ez[:, None, None] * ey[None, :, None] * ex[None, None, :] / (w * np.sqrt(2 * np.pi))
    return out


def accuracy(prog, n, s):
    """Each geometry's map against the straightforward summing of the same
    extracted projections (direct_sum.py beside the map library's tests):
    power per radial shell up to Nyquist over the direct summing's
    (bilinear sampling of the weighted projections), over that of the direct
    summing by cubic spline sampling (the sharpest), and the correlation of
    both with the true specimen. n^3 map from 61 images of (s n)^2 of
    Gaussian blobs, tilts -60 to 60, mode 2. Returns {label: (text, met)}."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "recon", "reconmap", "tests"))
    import direct_sum
    angles = np.linspace(-60, 60, 61)
    blobs = specimen(n)
    truth = blob_truth(blobs, n)
    big = n * s
    origin = (big // 2 + 0.5) / s - 0.5  # of the extracted projections
    out = {}
    for label, az, rot in GEOMETRIES:
        r = rotations(rot, len(angles))
        rots = r if r is not None else np.zeros(len(angles))
        images = blob_images(blobs, angles, az, rots, big, s)
        write_series("acc", images, angles, az, r)
        with open("acc.param", "w") as f:
            f.write('tiltseries {\n  tiltfile: "acc.tlt"\n  outbase: "acc_series"\n'
                    f"  sampling: {s}\n}}\n"
                    f"map {{\n  size: {{{n}, {n}, {n}}}\n  area: 1\n  mode: 2\n}}\n")
        run(prog, "acc.param", "acc_map.mrc")
        with mrcfile.open("acc_map.mrc") as m:
            ours = m.data.astype(np.float64)
        extracted = images.reshape(len(angles), n, s, n, s).mean(axis=(2, 4)) if s > 1 else images
        projs = [(extracted[i].astype(np.float64), np.array([origin, origin]), geometry_matrix(t, az, f))
                 for i, (t, f) in enumerate(zip(angles, rots))]
        ref = direct_sum.direct_sum(projs, (n, n, n))
        shells = direct_sum.shells(ours, ref)
        sharp = direct_sum.shells(ours, direct_sum.direct_sum(projs, (n, n, n), order=3))
        c_map, c_ref = direct_sum.corr(ours, truth), direct_sum.corr(ref, truth)
        met = min(shells) >= 0.97 and max(sharp) <= 1.15 and c_map >= c_ref - 0.002
        out[label] = (f"power over the direct summing {min(shells):.3f}-{max(shells):.3f} "
                      f"[{' '.join(f'{v:.2f}' for v in shells)}], over the direct summing by cubic spline "
                      f"at most {max(sharp):.3f} [{' '.join(f'{v:.2f}' for v in sharp)}], correlation with the specimen {c_map:.4f} (direct {c_ref:.4f}), "
                      f"largest difference {np.abs(ours - ref).max() / np.abs(ref).max():.4f} of the peak", met)
    return out


def speed(prog, ph, n, rounds, acc_size):
    """Summing speed of each geometry, the whole map against iradon, the
    thread scaling; one run. This machine's speed drifts by tens of per cent
    from one second to the next (other work on its host), so every figure is
    taken in several rounds, the geometries one after the other in each
    round, and the ratios are those of the fastest round of each (the
    median beside it)."""
    angles = -90 + np.arange(61) * 180 / 61
    sino = project(ph, angles)
    stack = np.repeat(sino[:, :, None], n, axis=2)
    samples = float(n) ** 3 * len(angles)
    geometries = [(label, az, rotations(rot, len(angles))) for label, az, rot in GEOMETRIES]
    # Each geometry's accuracy, at sampling 1 and 2, on a map of its own
    # size (the direct summing in numpy is slow).
    acc = {s: accuracy(prog, acc_size, s) for s in (1, 2)}
    print(f"speed: {n}^3 map from {len(angles)} projections of {n}^2, mode 2, {rounds} rounds: "
          f"fastest / median (load {load():.1f})")
    rs = radon(ph, theta=angles, circle=True)
    params = {}
    for g, (label, az, rot) in enumerate(geometries):
        write_series(f"g{g}", stack, angles, az, rot)
        params[label] = param(f"g{g}", (n, n, n))
    # One thread sums. The summing alone is timed with the map in memory;
    # written to a file, the map's pieces are stored by a thread of its own
    # beside the summing, whose time the process's adds (and which may share
    # a core with the summing on a machine whose processors are threads of
    # shared cores).
    keys = ("sum", "with writing", "extract+weight", "whole")
    runs = {label: {k: [] for k in keys} for label in params}
    crefs = []
    for _ in range(rounds):
        # iradon, one slice timed, in the same rounds as the maps.
        c0 = time.process_time()
        iradon(rs, theta=angles, filter_name="ramp", circle=True)
        crefs.append((time.process_time() - c0) * n)
        for label, p in params.items():
            r = runs[label]
            times, _, _ = run(prog, p, None)
            r["sum"].append(times["sum thread"][1])
            times, _, _ = run(prog, p, "g_map.mrc")
            r["with writing"].append(times["sum"][1])
            r["extract+weight"].append(times["extract+weight"][1])
            r["whole"].append(times["extract+weight"][1] + times["sum"][1] + times["close"][1])
    cref = min(crefs)
    print(f"  iradon: {cref:.2f} / {np.median(crefs):.2f} s processor for {n} slices")
    best = {label: {k: min(v) for k, v in r.items()} for label, r in runs.items()}
    for label, r in runs.items():
        b = best[label]
        print(f"  {label}: sum in memory {b['sum']:.3f} / {np.median(r['sum']):.3f} s processor "
              f"({samples / b['sum'] / 1e9:.2f} G samples per processor second); "
              f"written to a file, with the writing {b['with writing']:.3f} s "
              f"({samples / b['with writing'] / 1e9:.2f} G/s), "
              f"extract+weight {b['extract+weight']:.3f} s, whole {b['whole']:.3f} / {np.median(r['whole']):.3f} s: "
              f"iradon / whole {cref / b['whole']:.1f}")
        for smp in (1, 2):
            print(f"    accuracy, {acc_size}^3 at sampling {smp}: {acc[smp][label][0]}")
    base = best["azimuth 0, no rotation"]["sum"]
    for label in best:
        print(f"  sum time {label} / azimuth 0: {best[label]['sum'] / base:.2f} "
              f"(medians {np.median(runs[label]['sum']) / np.median(runs['azimuth 0, no rotation']['sum']):.2f})")
    # All cores against one thread at azimuth 30 with rotations, in wall
    # time: the summing in memory, the summing with the map written to its
    # file beside it, and the whole run without and with the closing of the
    # file (which waits for the disk). The file's pieces are written by one
    # thread, at the speed this machine stores into a file; that speed is
    # measured beside them.
    ncpu = os.cpu_count()
    label = "azimuth 30, rotations +-2"
    g = list(params).index(label)
    walls = {(t, m): [] for m in (False, True) for t in (1, ncpu)}
    store = []
    block = np.zeros(8 << 20, np.uint8)
    for _ in range(rounds):
        for threads, mem in walls:
            t, _, _ = run(prog, param(f"g{g}", (n, n, n), threads=threads), None if mem else "g_map.mrc")
            walls[threads, mem].append((t["sum"][0], t["extract+weight"][0] + t["sum"][0],
                                        t["extract+weight"][0] + t["sum"][0] + t["close"][0]))
        t0 = time.perf_counter()
        with open("store.bin", "wb") as f:
            for _ in range(n ** 3 * 4 // len(block)):
                f.write(block)
        store.append(time.perf_counter() - t0)
        os.remove("store.bin")
    m1, mn = (np.min(walls[t, True], axis=0) for t in (1, ncpu))
    w1, wn = (np.min(walls[t, False], axis=0) for t in (1, ncpu))
    mib = n ** 3 * 4 / 2**20
    print(f"  {label}, wall, 1 thread against {ncpu}: sum in memory {m1[0]:.3f} s against {mn[0]:.3f} s: "
          f"{m1[0] / mn[0]:.1f}x; sum written to the file {w1[0]:.3f} s against {wn[0]:.3f} s: {w1[0] / wn[0]:.1f}x "
          f"(storing the map's {mib:.0f} MiB into a file takes {min(store):.3f} s here); "
          f"weighting and sum {w1[1]:.2f} s against {wn[1]:.2f} s: {w1[1] / wn[1]:.1f}x; "
          f"with closing the file {w1[2]:.2f} s against {wn[2]:.2f} s: {w1[2] / wn[2]:.1f}x (load {load():.1f})")
    a30 = best[label]
    print("  targets:")
    for text, ok in ((f"azimuth 30 sums {samples / a30['sum'] / 1e9:.2f} G samples per second per core "
                      f"(at least 1.5)", samples / a30["sum"] >= 1.5e9),
                     (f"azimuth 30 / azimuth 0 sum time {a30['sum'] / base:.2f} (at most 2)",
                      a30["sum"] <= 2 * base),
                     (f"iradon / whole map at azimuth 30 {cref / a30['whole']:.1f} (at least 10)",
                      cref >= 10 * a30["whole"]),
                     (f"{ncpu} threads against 1, summing {m1[0] / mn[0]:.1f}x (at least 4)",
                      m1[0] >= 4 * mn[0])):
        print(f"    {'met' if ok else 'missed'}: {text}")
    for smp in (1, 2):
        for label, (_, ok) in acc[smp].items():
            print(f"    {'met' if ok else 'missed'}: resolution at {label}, sampling {smp} (every shell at least 0.97 "
                  f"of the direct summing's, at most 1.15 of the direct summing by cubic spline, correlation "
                  f"with the specimen within 0.002)")


def memory(prog):
    """Peak resident memory of a 1024 x 1024 x 256 map from 61 projections of
    1024^2, file output, all threads."""
    n, nz, count = 1024, 256, 61
    angles = -60 + np.arange(count) * 120 / (count - 1)
    ph = resize(shepp_logan_phantom(), (n, n)).astype(np.float32)
    sino = project(ph, angles)
    stack = np.repeat(sino[:, :, None], n, axis=2)
    alternating = np.where(np.arange(count) % 2 == 0, 2.0, -2.0)
    projbytes = stack.nbytes
    slab = 16 << 20
    limit = 1.5 * projbytes + slab + (64 << 20)
    for label, az, rot in (("azimuth 0", 0.0, None), ("azimuth 30, rotations +-2", 30.0, alternating),
                           ("azimuth 90, rotations +-2", 90.0, alternating)):
        write_series("m", stack, angles, az, rot)
        p = param("m", (n, n, nz), threads=os.cpu_count())
        proc = subprocess.Popen(["/usr/bin/time", "-v", prog, "-t", p, "m_map.mrc"], stderr=subprocess.PIPE,
                                text=True)
        # The resident memory splits into anonymous memory and the pages of
        # mapped files (the program's libraries): sampled from the driver's
        # status while it runs.
        anon = files = 0
        while proc.poll() is None:
            try:
                with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                    child = f.read().split()
                if child:
                    with open(f"/proc/{child[0]}/status") as f:
                        st = dict(l.split(":", 1) for l in f if ":" in l)
                    anon = max(anon, int(st.get("RssAnon", "0 kB").split()[0]) * 1024)
                    files = max(files, int(st.get("RssFile", "0 kB").split()[0]) * 1024)
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        err = proc.stderr.read()
        if proc.returncode != 0:
            sys.exit("backproject failed: " + err)
        rss = [int(l.split()[-1]) * 1024 for l in err.splitlines() if "Maximum resident" in l][0]
        times = {l.rsplit(" ", 3)[0]: l.rsplit(" ", 3)[1:3] for l in err.splitlines()
                 if l.startswith(("extract", "sum", "close"))}
        print(f"memory, {label}: {n}x{n}x{nz} from {count} x {n}^2: peak RSS {rss / 2**20:.0f} MiB "
              f"(sampled: anonymous {anon / 2**20:.0f} MiB, mapped files {files / 2**20:.0f} MiB), "
              f"projections {projbytes / 2**20:.0f} MiB, limit {limit / 2**20:.0f} MiB: "
              f"{'within' if rss <= limit else 'over'} ({'anonymous within' if anon <= limit else 'anonymous over'}); "
              f"times (wall, processor) {times} (load {load():.1f})")
        os.remove("m_map.mrc")


def thin_series(name, n_img=128, count=41, azimuth=-35.0, seed=11):
    """41 images of n_img^2 of Gaussian blobs near the specimen's centre on a
    background that is not flat (a slope), as real images are, so
    that the weighting spreads their edges far beyond them. Returns the
    projections as direct_sum.py takes them."""
    rng = np.random.default_rng(seed)
    angles = np.linspace(-60, 60, count)
    centres = rng.uniform(-0.3 * n_img, 0.3 * n_img, (40, 3))
    widths = rng.choice([0.8, 1.0, 1.5, 2.5], 40)
    images = blob_images((centres, widths), angles, azimuth, np.zeros(count), n_img, 1)
    yy, xx = np.mgrid[:n_img, :n_img]
    images += (0.4 + 0.003 * xx - 0.002 * yy).astype(np.float32)
    write_series(name, images, angles, azimuth)
    origin = np.array([n_img // 2, n_img // 2], float)
    return [(images[i].astype(np.float64), origin, geometry_matrix(t, azimuth, 0.0)) for i, t in enumerate(angles)]


def thin(prog, lengths, accuracy_up_to, wide_up_to, threads):
    """Time and peak memory of thin, long maps, with the largest difference
    to the straightforward summing beside them."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "recon", "reconmap", "tests"))
    import direct_sum
    projs = thin_series("thin")
    print(f"thin maps from 41 images of 128^2, azimuth -35, mode 2, threads {threads or os.cpu_count()} "
          f"(load {load():.1f})")
    for n in lengths:
        for size in ((n, 2, 2), (2, n, 2)):
            with open("thin.param", "w") as f:
                f.write('tiltseries {\n  tiltfile: "thin.tlt"\n  outbase: "thin_series"\n}\n'
                        f"map {{\n  size: {{{size[0]}, {size[1]}, {size[2]}}}\n  area: 1\n  mode: 2\n"
                        f"  threads: {threads}\n}}\n")
            times, wall, peak = run(prog, "thin.param", "thin_map.mrc")
            text = (f"  {size[0]} x {size[1]} x {size[2]}: extract+weight {times['extract+weight'][0]:.2f} s wall "
                    f"{times['extract+weight'][1]:.2f} s processor, whole run {wall:.2f} s, peak memory {peak:.0f} MB")
            if n <= accuracy_up_to:
                with mrcfile.open("thin_map.mrc") as m:
                    ours = m.data.astype(np.float64)
                def against(a, ref):
                    return (f"largest difference {np.abs(a - ref).max() / np.abs(ref).max():.5f} of its peak, "
                            f"correlation {direct_sum.corr(a, ref):.6f}")
                # The frames that the map sums are cubic spline samples, the
                # straightforward summing samples bilinearly: both sums given.
                straight = {order: direct_sum.direct_sum(projs, size, order=order) for order in (1, 3)}
                text += (f"; against the straightforward summing (bilinear): {against(ours, straight[1])}"
                         f"; (cubic spline): {against(ours, straight[3])}")
                if n <= wide_up_to:
                    # The padding's wrap-round brings the continued edges of the
                    # far side close to the map's ends: the summing padded
                    # three times as far tells what it leaves.
                    wide = direct_sum.direct_sum(projs, size, order=3, wide=3)
                    text += (f"; against the summing padded three times as far (cubic spline): {against(ours, wide)}"
                             f", the straightforward summing's own {against(straight[3], wide)}")
            else:
                text += (f"; the straightforward summing is left out beyond n = {accuracy_up_to} (its padded "
                         f"transforms outgrow the memory; --thin-accuracy-up-to)")
            print(text, flush=True)
            os.remove("thin_map.mrc")


SHAPE_AZIMUTHS = (0.0, -35.0, 30.0, 47.0, 90.0, 120.0)

# Maps long along z, narrow along x and wider than the images (--long alone
# runs these, at the azimuths of LONG_AZIMUTHS): voxels beside the images
# read lines, and a map narrow along x sums along its longest axis.
LONG_SHAPES = ((256, 2, 4000), (2, 256, 4000), (2, 256, 16000), (256, 2, 16000), (64, 64, 2000), (8, 8, 30000),
               (256, 2, 32000), (512, 2, 16000), (2, 256, 256), (256, 256, 2), (2, 2048, 2048), (2048, 2048, 2))
LONG_AZIMUTHS = (0.0, 30.0, -35.0, 147.0, 90.0)


def shape_series(name, azimuth, n_img=256, count=61, seed=13):
    """61 images of n_img^2 of Gaussian blobs 2 to 4 pixels wide on a sloped
    background, tilts -60 to 60 about the axis at azimuth, each image turned
    by +2 and -2 degrees in turn and its origin moved by up to 5 pixels.
    The blobs are wide enough that how a summing interpolates changes a map
    by less than a per cent: a difference beyond that is the weighting's.
    Returns the projections as direct_sum.py takes them."""
    rng = np.random.default_rng(seed)
    angles = np.linspace(-60, 60, count)
    rots = np.where(np.arange(count) % 2 == 0, 2.0, -2.0)
    centres = rng.uniform(-0.3 * n_img, 0.3 * n_img, (60, 3))
    widths = rng.choice([2.0, 3.0, 4.0], 60)
    images = blob_images((centres, widths), angles, azimuth, rots, n_img, 1)
    yy, xx = np.mgrid[:n_img, :n_img]
    images += (0.4 + 0.002 * xx - 0.001 * yy).astype(np.float32)
    origins = n_img // 2 + rng.uniform(-5, 5, (count, 2))
    write_series(name, images, angles, azimuth, rots, origins)
    # The blobs' images were made about the centre pixel; the origins the
    # tilt file gives are where the maps put the specimen's centre.
    return [(images[i].astype(np.float64), origins[i].copy(), geometry_matrix(t, azimuth, rots[i]))
            for i, t in enumerate(angles)]


def shapes(prog, lengths, rounds, accuracy_up_to, transfer_accuracy_up_to, threads, wide_up_to=(1000, 300),
           long_maps=False):
    """Maps of every shape from one 61 x 256^2 series, against the whole
    256^3 map of the same series in the same run: processor seconds on one
    thread and wall seconds on all threads as ratios to the whole map's, the
    whole map run just before the map in each round and the median of the
    rounds' ratios taken; in mode 2 (ramp) and mode 1 (body 200). First
    at azimuth 30, n x 2 x 2, 2 x n x 2, 2 x 2 x n for the lengths and
    3000 x 3 x 3; then n x 2 x 2 (the middle length), 2 x n x 2 and
    3000 x 3 x 3 at every azimuth. Beside each the accuracy: the largest
    difference to the whole map over the voxels the two share (a voxel does
    not depend on the map it is in), over the whole map's peak; and the
    largest difference to the straightforward summing (direct_sum.py, the
    weighted projections each transformed whole, as far as the map
    reaches) over its peak, where that summing fits this machine (mode 2 up
    to n = accuracy_up_to, mode 1, whose weight it sums for each frequency,
    up to transfer_accuracy_up_to), and to the summing padded three times as
    far, beside the straightforward summing's own (mode 2 up to n = 1000,
    mode 1 up to 300). With long_maps, LONG_SHAPES at LONG_AZIMUTHS instead,
    beside the peak resident memory of each run and of the whole map's, and
    the straightforward summing up to 2.1 million voxels in mode 2 (mode 1 as
    above)."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "recon", "reconmap", "tests"))
    import direct_sum
    whole = (256, 256, 256)
    mid = lengths[len(lengths) // 2]
    print(f"shapes: maps from 61 images of 256^2 (rotations +-2, shifts), against the whole 256^3 map; "
          f"processor time on 1 thread and wall time on {threads or len(os.sched_getaffinity(0))}, the median of "
          f"{rounds} rounds, each map's ratio to the whole map run just before it (load {load():.1f})")
    azimuths = LONG_AZIMUTHS if long_maps else (30.0,) + tuple(a for a in SHAPE_AZIMUTHS if a != 30.0)
    for azimuth in azimuths:
        projs = shape_series("sh", azimuth)
        if long_maps:
            cases = list(LONG_SHAPES)
        elif azimuth == 30.0:
            cases = [(n, 2, 2) for n in lengths] + [(2, n, 2) for n in lengths] + \
                    [(2, 2, n) for n in lengths] + [(3000, 3, 3)]
        else:
            cases = [(mid, 2, 2), (2, mid, 2), (3000, 3, 3)]
        for mode in (2, 1):
            extra = "  body: 200\n" if mode == 1 else ""

            def once(size, nthreads, out):
                """Processor seconds, wall seconds and peak MB of one run."""
                with open("sh.param", "w") as f:
                    f.write('tiltseries {\n  tiltfile: "sh.tlt"\n  outbase: "sh_series"\n}\n'
                            f"map {{\n  size: {{{size[0]}, {size[1]}, {size[2]}}}\n  area: 1\n  mode: {mode}\n"
                            f"{extra}  threads: {nthreads}\n}}\n")
                t, wall, peak_mb = run(prog, "sh.param", out)
                return t["extract+weight"][1] + t["sum"][1] + t["close"][1], wall, peak_mb

            def timed(size, nthreads, out):
                runs = [once(size, nthreads, out) for _ in range(rounds)]
                timed.peak = max(r[2] for r in runs)
                return float(np.median([r[0] for r in runs])), float(np.median([r[1] for r in runs]))

            def paired(size, nthreads):
                """The median over the rounds of the map's time over the
                whole map's, the two run one after the other in each round:
                the machine's speed drifts over the minutes between the
                first and the last shape by as much as the ratios differ."""
                cpu, wall, peaks = [], [], []
                for _ in range(rounds):
                    w = once(whole, nthreads, "whole_map.mrc")
                    r = once(size, nthreads, "sh_map.mrc")
                    cpu.append(r[0] / w[0])
                    wall.append(r[1] / w[1])
                    peaks.append(r[2])
                paired.peak = max(peaks)
                return float(np.median(cpu)), float(np.median(wall))

            base_cpu, _ = timed(whole, 1, "whole_map.mrc")
            base_peak = timed.peak
            _, base_wall = timed(whole, threads, "whole_map.mrc")
            with mrcfile.open("whole_map.mrc") as m:
                base = m.data.astype(np.float64)  # [z, y, x]
            peak = np.abs(base).max()
            print(f"  azimuth {azimuth:g}, mode {mode}: whole 256^3 {base_cpu:.2f} s processor, "
                  f"{base_wall:.2f} s wall, {base_peak:.0f} MB resident (load {load():.1f})")
            for size in cases:
                cpu, _ = paired(size, 1)
                size_peak = paired.peak
                _, wall = paired(size, threads)
                with mrcfile.open("sh_map.mrc") as m:
                    ours = m.data.astype(np.float64)
                # The voxels both maps hold: voxel i stands for i - n/2.
                sl = []
                for a in (2, 1, 0):
                    c0, c1 = -(size[a] // 2), size[a] - size[a] // 2
                    w0, w1 = -(whole[a] // 2), whole[a] - whole[a] // 2
                    a0, a1 = max(c0, w0), min(c1, w1)
                    sl.append((slice(a0 - c0, a1 - c0), slice(a0 - w0, a1 - w0)))
                shared = np.abs(ours[sl[0][0], sl[1][0], sl[2][0]] - base[sl[0][1], sl[1][1], sl[2][1]]).max() / peak
                text = (f"    {size[0]} x {size[1]} x {size[2]}: processor {cpu:.2f}, wall "
                        f"{wall:.2f} of the whole map's, {size_peak:.0f} MB resident; against the whole "
                        f"map {shared:.2e}")
                transfer = (200.0, 1.0, 0.0, 0.0) if mode == 1 else None
                voxels = size[0] * size[1] * size[2]
                if max(size) <= (accuracy_up_to if mode == 2 else transfer_accuracy_up_to) and \
                        (not long_maps or mode == 1 or voxels <= 2_100_000):
                    ref = direct_sum.direct_sum(projs, size, transfer=transfer)
                    text += f", against the straightforward summing {np.abs(ours - ref).max() / np.abs(ref).max():.2e}"
                    if max(size) <= wide_up_to[0 if mode == 2 else 1]:
                        # Padded three times as far: what the padding's
                        # wrap-round leaves in either.
                        wide = direct_sum.direct_sum(projs, size, wide=3, transfer=transfer)
                        top = np.abs(wide).max()
                        text += (f"; against the summing padded three times as far {np.abs(ours - wide).max() / top:.2e}"
                                 f" (the straightforward summing's own {np.abs(ref - wide).max() / top:.2e})")
                print(text, flush=True)
                os.remove("sh_map.mrc")


def main():
    bindir = sys.argv[1]
    rounds = 5
    acc_size = 96
    lengths = (4000, 8000, 16000, 70000)
    accuracy_up_to = 8000
    wide_up_to = 4000
    threads = 0
    shape_lengths = (1000, 2000, 3500, 4000, 5000, 8000, 16000)
    shape_accuracy = (4000, 1000)
    args = []
    rest = iter(sys.argv[2:])
    for a in rest:
        if a == "--shape-lengths":
            shape_lengths = tuple(int(v) for v in next(rest, "4000").split(","))
        elif a == "--shape-accuracy-up-to":
            shape_accuracy = tuple(int(v) for v in next(rest, "4000,1000").split(","))
        elif a == "--rounds":
            rounds = int(next(rest, "5"))
        elif a == "--accuracy-size":
            acc_size = int(next(rest, "96"))
        elif a == "--thin-lengths":
            lengths = tuple(int(v) for v in next(rest, "4000").split(","))
        elif a == "--thin-accuracy-up-to":
            accuracy_up_to = int(next(rest, "8000"))
        elif a == "--thin-wide-up-to":
            wide_up_to = int(next(rest, "4000"))
        elif a == "--threads":
            threads = int(next(rest, "0"))
        elif a == "--long":
            pass
        elif not a.startswith("--"):
            args.append(a)
    n = int(args[0]) if args else 256
    prog = os.path.join(os.path.abspath(bindir), "backproject")
    if "--long" in sys.argv:
        with tempfile.TemporaryDirectory() as d:
            os.chdir(d)
            shapes(prog, shape_lengths, rounds, *shape_accuracy, threads, long_maps=True)
        return
    if "--shapes" in sys.argv:
        with tempfile.TemporaryDirectory() as d:
            os.chdir(d)
            shapes(prog, shape_lengths, rounds, *shape_accuracy, threads)
        return
    if "--thin" in sys.argv:
        with tempfile.TemporaryDirectory() as d:
            os.chdir(d)
            thin(prog, lengths, accuracy_up_to, wide_up_to, threads)
        return
    if "--speed-only" in sys.argv:
        ph = resize(shepp_logan_phantom(), (n, n)).astype(np.float32)
        with tempfile.TemporaryDirectory() as d:
            os.chdir(d)
            speed(prog, ph, n, rounds, acc_size)
            memory(prog)
            thin(prog, lengths, accuracy_up_to, wide_up_to, threads)
            shapes(prog, shape_lengths, rounds, *shape_accuracy, threads)
        return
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
        speed(prog, ph, n, rounds, acc_size)
        memory(prog)
        thin(prog, lengths, accuracy_up_to, wide_up_to, threads)
        shapes(prog, shape_lengths, rounds, *shape_accuracy, threads)


if __name__ == "__main__":
    main()
