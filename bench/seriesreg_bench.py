#!/usr/bin/python3
"""Reference timings for the seriesreg benchmark (bench/seriesreg_bench.cpp)
with numpy/scipy/skimage on the same 2048^2 pair: a resample (bilinear
affine map), a translation step (two forward transforms, the correlation and
its peak) and a rotation step (polar resampling and angular transforms)."""
import time

import numpy as np
import scipy.fft
import scipy.ndimage
from skimage.registration import phase_cross_correlation
from skimage.transform import warp_polar

N = 2048


def field(dx, dy):
    y, x = np.mgrid[0:N, 0:N].astype(np.float64)
    u, v = x - dx, y - dy
    return (np.sin(u * 0.013) * np.cos(v * 0.021) + np.sin((u + v) * 0.047) * 0.5
            + np.cos((u - 2 * v) * 0.031) * 0.3).astype(np.float32)


def best(fn, runs=5):
    t = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return min(t) * 1e3


ref, img = field(0, 0), field(7.3, -4.6)
resample = best(lambda: scipy.ndimage.affine_transform(img, np.eye(2), offset=(0.5, 0.25), order=1))
rfft2 = best(lambda: scipy.fft.rfft2(img))


def translation():
    a, b = scipy.fft.rfft2(ref), scipy.fft.rfft2(img)
    c = scipy.fft.irfft2(np.conj(a) * b, s=ref.shape)
    np.unravel_index(np.argmax(c), c.shape)


pcc = best(lambda: phase_cross_correlation(ref, img, upsample_factor=10))


def rotation():
    pr = warp_polar(ref, radius=N // 2 - 1, output_shape=(6 * N, N // 2 - 1))
    pi = warp_polar(img, radius=N // 2 - 1, output_shape=(6 * N, N // 2 - 1))
    a, b = scipy.fft.rfft(pr, axis=0), scipy.fft.rfft(pi, axis=0)
    prof = scipy.fft.irfft(np.conj(a) * b, n=6 * N, axis=0).sum(axis=1)
    np.argmax(prof)


print(f"resample (scipy affine_transform, order 1): {resample:.1f} ms")
print(f"rfft2 2048^2: {rfft2:.1f} ms")
print(f"translation (2 rfft2, product, irfft2, argmax): {best(translation):.1f} ms")
print(f"phase_cross_correlation upsample 10: {pcc:.1f} ms")
print(f"rotation (2 warp_polar 12288 x 1023, angular rfft/irfft): {best(rotation, 3):.1f} ms")
