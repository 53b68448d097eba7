#!/usr/bin/python3
"""The memory that backproject foresees against what its runs take, under an
address-space limit (ulimit -v). For each map: the limit that it names for one
thread (from -t at a generous limit); a run at that limit, which must make the
map on one thread, and its peak address space (VmPeak) beside the figure; a
run a page below it, which must be refused naming the same figure; and, with
one thread per processor, the limit named for the threads that a generous
limit holds, and a run at that limit, which must use as many, its peak beside
the figure. Maps: thin ones (n x 2 x 2 for n = 1000 to 16000, 3000 x 3 x
3, 2 x 2 x 4000, 2 x 2 x 16000, 2 x 4000 x 2, 2 x 16000 x 2) and ordinary
ones, from 61 images of 256^2 at azimuth 30 with shifts and rotations of +-2
degrees (modes 1 and 2) and from 41 images of 128^2 at azimuth -35 (mode 2),
to a file and in memory (-t -m); maps long along z, narrow along x and wider
than the images (--long alone runs these).

usage: backproject_limits.py <directory of the backproject program> [--quick] [--long]
"""
import os
import re
import subprocess
import sys
import tempfile

import mrcfile
import numpy as np

GENEROUS_KB = 4_000_000  # below this machine's memory, so that the limit is what counts


def series(name, n, count, azimuth, seed):
    """count images of n^2 (noise on a slope) at tilts -60 to 60, each with
    a shift of up to 5 pixels and a rotation of +-2 degrees."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[:n, :n]
    images = (0.4 + 0.003 * xx - 0.002 * yy + rng.normal(0, 0.05, (count, n, n))).astype(np.float32)
    with mrcfile.new(name + ".mrc", overwrite=True) as m:
        m.set_data(images)
    with open(name + ".tlt", "w") as f:
        f.write(f"TILT SERIES {name}\nAXIS TILT AZIMUTH {azimuth}\n")
        for i, t in enumerate(np.linspace(-60, 60, count)):
            sx, sy = rng.uniform(-5, 5, 2)
            f.write(f"IMAGE {i + 1} FILE {name}.mrc[{i}] TILT ANGLE {t:.4f} "
                    f"ORIGIN [{n // 2 + sx:.2f} {n // 2 + sy:.2f}] ROTATION {2.0 if i % 2 else -2.0}\n")
        f.write("END\n")


def param(name, size, mode, threads):
    with open("run.param", "w") as f:
        f.write(f'tiltseries {{\n  tiltfile: "{name}.tlt"\n  outbase: "{name}_series"\n}}\n'
                f"map {{\n  size: {{{size[0]}, {size[1]}, {size[2]}}}\n  mode: {mode}\n  body: 60\n"
                f"  threads: {threads}\n}}\n")


def run(prog, kb, memory):
    args = [prog, "-t", "-m", "run.param"] if memory else [prog, "-t", "run.param", "map.mrc"]
    proc = subprocess.run(["/bin/sh", "-c", f'ulimit -v {kb} && exec "$@"', "sh"] + args,
                          capture_output=True, text=True)
    r = {"ok": proc.returncode == 0, "err": proc.stderr}
    for line in proc.stderr.splitlines():
        m = re.match(r"peak address space\s+(\d+) kB", line)
        if m:
            r["peak"] = int(m.group(1)) * 1024
        m = re.match(r"threads (\d+)(?: \(address space: 1 thread (\d+) bytes)?", line)
        if m:
            r["threads"] = int(m.group(1))
            if m.group(2):
                r["one"] = int(m.group(2))
                used = re.search(rf", {r['threads']} threads (\d+) bytes", line)
                r["used"] = int(used.group(1)) if used else r["one"]
        m = re.search(r"weighted projections, (\d+) bytes", line)
        if m:
            r["named"] = int(m.group(1))
    return r


def main():
    prog = os.path.join(os.path.abspath(sys.argv[1]), "backproject")
    quick = "--quick" in sys.argv
    maps = [  # series, size, mode, in memory
        ("t41", (1000, 2, 2), 2, False), ("t41", (4000, 2, 2), 2, False), ("t41", (16000, 2, 2), 2, False),
        ("s61", (1000, 2, 2), 1, False), ("s61", (2000, 2, 2), 1, False), ("s61", (4000, 2, 2), 1, False),
        ("s61", (8000, 2, 2), 1, False), ("s61", (16000, 2, 2), 1, False), ("s61", (4000, 2, 2), 2, False),
        ("s61", (16000, 2, 2), 2, False), ("s61", (3000, 3, 3), 1, False), ("s61", (3000, 3, 3), 2, False),
        ("s61", (2, 2, 4000), 1, False), ("s61", (2, 4000, 2), 1, False), ("s61", (2, 2, 16000), 1, False),
        ("s61", (2, 2, 16000), 2, False), ("s61", (2, 16000, 2), 2, False), ("t41", (64, 64, 64), 2, False),
        ("s61", (128, 128, 64), 1, False), ("s61", (256, 256, 64), 2, False), ("t41", (128, 128, 128), 1, True),
        ("s61", (256, 256, 256), 1, True), ("s61", (256, 256, 256), 1, False),
        # Long along z, narrow along x, wider than the images: lines beside
        # the images, rows along the longest axis.
        ("s61", (256, 2, 4000), 2, False), ("s61", (2, 256, 4000), 2, False), ("s61", (256, 2, 16000), 2, False),
        ("s61", (256, 2, 16000), 1, False), ("s61", (2, 256, 16000), 2, False), ("s61", (64, 64, 2000), 2, False),
        ("s61", (8, 8, 30000), 2, False), ("s61", (2048, 2048, 2), 2, False), ("s61", (2, 2048, 2048), 2, False),
        ("s61", (512, 512, 400), 2, True), ("s61", (256, 2, 16000), 2, True),
    ]
    if "--long" in sys.argv:
        maps = maps[-11:]
    if quick:
        maps = maps[::4]
    worst = [0.0, 10.0]
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        series("s61", 256, 61, 30, 5)
        series("t41", 128, 41, -35, 11)
        print(f"{'map':>28} | 1 thread: limit named, peak at it, ratio, a page below | one per processor: "
              f"threads, limit named, peak at it, ratio")
        for name, size, mode, memory in maps:
            label = f"{name} {size[0]}x{size[1]}x{size[2]} mode {mode}{' mem' if memory else ''}"
            param(name, size, mode, 1)
            one = run(prog, GENEROUS_KB, memory).get("one")
            if not one:
                print(f"{label:>28} | no limit told")
                continue
            at = run(prog, one // 1024, memory)
            below = run(prog, one // 1024 - 4, memory)
            below_ok = not below["ok"] and below.get("named") == one
            ratio = one / at["peak"] if at["ok"] and "peak" in at else float("nan")
            # On one thread per processor: the limit named for the threads
            # that a generous limit holds, and a run at that limit.
            param(name, size, mode, 0)
            told = run(prog, GENEROUS_KB, memory)
            every = run(prog, told["used"] // 1024, memory)
            same = every.get("threads") == told.get("threads")
            ratio_k = told["used"] / every["peak"] if every["ok"] and "peak" in every else float("nan")
            worst = [max(worst[0], ratio, ratio_k), min(worst[1], ratio, ratio_k)]
            print(f"{label:>28} | {one / 1e6:8.1f} MB {at.get('peak', 0) / 1e6:8.1f} MB {ratio:5.2f} "
                  f"{'made' if at['ok'] else 'FAILED'}, {'refused' if below_ok else 'NOT REFUSED AS NAMED'} | "
                  f"{told.get('threads', 0):3d} {told.get('used', 0) / 1e6:8.1f} MB "
                  f"{every.get('peak', 0) / 1e6:8.1f} MB {ratio_k:5.2f} "
                  f"{'made' if every['ok'] else 'FAILED'}{'' if same else ' ON OTHER THREADS'}", flush=True)
    print(f"limit named / peak: from {worst[1]:.2f} to {worst[0]:.2f}")


if __name__ == "__main__":
    main()
