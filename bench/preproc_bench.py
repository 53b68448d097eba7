#!/usr/bin/python3
"""Preprocessing filters of liby7image against scipy.ndimage, one thread each.

    /usr/bin/python3 bench/preproc_bench.py <build>/lib/liby7image.so

Calls Preproc in-process on the same array as scipy.ndimage (edges "nearest"),
checks the results (minimum, maximum and median exactly equal; mean and
Gaussian within 1e-5 relative), and prints the best of three times and the
ratio scipy / y7.
"""
import ctypes
import sys
import time

import numpy as np
import scipy.ndimage as nd

REAL32 = 0x501004
MIN, MAX, MEAN, MEDIAN, GAUSS = 1, 2, 3, 4, 5


class Param(ctypes.Structure):
    _fields_ = [("kernel", ctypes.POINTER(ctypes.c_uint64)), ("radius", ctypes.POINTER(ctypes.c_double)),
                ("thr", ctypes.c_double * 2), ("clip", ctypes.c_double * 2), ("grow", ctypes.c_uint64),
                ("reserved", ctypes.c_uint64), ("flags", ctypes.c_uint32)]


def y7_filter(lib, a, flags, kernel=None, radius=None):
    n = a.ndim
    size = (ctypes.c_uint64 * n)(*reversed(a.shape))
    start = (ctypes.c_uint64 * n)()
    out = np.empty_like(a)
    p = Param()
    p.flags = flags
    if kernel is not None:
        k = (ctypes.c_uint64 * n)(*kernel)
        p.kernel = k
    if radius is not None:
        r = (ctypes.c_double * n)(*radius)
        p.radius = r
    st = lib.Preproc(ctypes.c_uint64(n), ctypes.c_uint32(REAL32), size, a.ctypes.data_as(ctypes.c_void_p),
                     ctypes.c_uint32(0), None, None, None, ctypes.c_uint32(REAL32), start, size,
                     out.ctypes.data_as(ctypes.c_void_p), ctypes.byref(p))
    if st:
        raise RuntimeError("Preproc status 0x%x" % st)
    return out


def best(f, rounds=3):
    t = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        r = f()
        t.append(time.perf_counter() - t0)
    return min(t), r


def main():
    lib = ctypes.CDLL(sys.argv[1])
    lib.Preproc.restype = ctypes.c_uint32
    rng = np.random.default_rng(1)
    plane = (rng.random((4096, 4096)) * 1000).astype(np.float32)
    volume = (rng.random((256, 256, 256)) * 1000).astype(np.float32)
    cases = [
        ("median 5x5, 4096^2", plane, MEDIAN, [5, 5], None, lambda a: nd.median_filter(a, 5, mode="nearest"), 0),
        ("mean 7x7, 4096^2", plane, MEAN, [7, 7], None, lambda a: nd.uniform_filter(a, 7, mode="nearest"), 1e-5),
        ("min 9x9, 4096^2", plane, MIN, [9, 9], None, lambda a: nd.minimum_filter(a, 9, mode="nearest"), 0),
        ("gauss sigma 2, 4096^2", plane, GAUSS, None, [2, 2], lambda a: nd.gaussian_filter(a, 2, mode="nearest"),
         1e-5),
        ("median 5x5x5, 256^3", volume, MEDIAN, [5, 5, 5], None, lambda a: nd.median_filter(a, 5, mode="nearest"), 0),
        ("mean 5x5x5, 256^3", volume, MEAN, [5, 5, 5], None, lambda a: nd.uniform_filter(a, 5, mode="nearest"), 1e-5),
        ("min 5x5x5, 256^3", volume, MIN, [5, 5, 5], None, lambda a: nd.minimum_filter(a, 5, mode="nearest"), 0),
    ]
    only = sys.argv[2:]
    print("%-24s %10s %10s %8s  %s" % ("filter", "y7 s", "scipy s", "ratio", "check"))
    for name, a, flags, kernel, radius, ref, tol in cases:
        if only and not any(o in name for o in only):
            continue
        ty, ours = best(lambda: y7_filter(lib, a, flags, kernel, radius))
        ts, theirs = best(lambda: ref(a), 1 if a.ndim == 3 and flags == MEDIAN else 3)
        if tol == 0:
            ok = np.array_equal(ours, theirs)
        else:
            d = np.abs(ours.astype(np.float64) - theirs) / np.maximum(np.abs(theirs.astype(np.float64)), 1e-30)
            ok = d.max() <= tol
        print("%-24s %10.3f %10.3f %8.2f  %s" % (name, ty, ts, ts / ty, "equal" if ok else "DIFFERENT"), flush=True)


if __name__ == "__main__":
    main()
