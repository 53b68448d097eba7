#!/usr/bin/python3
"""The straightforward weighted back-projection, computed independently of
the map library, and the measures that compare a map with it.

Each projection is padded (its edges continued) to twice its size, or along
an axis on which the ramp does not change to its size and a margin, and to
as far as the map's voxels project; it is weighted in one transform by the
ramp across the common tilt axis (the direction least covered by the plane
normals), a cosine roll-off to Nyquist and its share of the half circle; and
every voxel adds the weighted projection sampled bilinearly at the point
where it projects. The ramp is that of the band-limited ramp's kernel cut
off beyond half the longest distance between two of the projection's pixels
across the axis (h(0) = 1/4, h(n) = -1/(pi^2 n^2) for odd n, 0 for even n),
whose transform is evaluated by its defining sum, not on the padded grid:
the weighting does not depend on how far a projection is padded.

With --transfer body bthr slab bwid the weighting is mode 1's instead: each
projection's transform divided by body times the slab transfer function of
the series (the sum over the projections of a sinc of the specimen
frequency's distance from their central planes, whatever the scale of the
images, the thickness body, or body over the cosine of the direction with
slab 1, damped by a Gaussian of bwid), at least bthr; no roll-off.

usage: direct_sum.py <case file> [--wide K] [--transfer body bthr slab bwid]

The case file (little-endian) holds int64 nproj, nx, ny, nz, has_truth;
per projection int64 width, height, float64 origin[2], A[9] (row-major),
float32 data[height][width]; then the map summed by the library (float32,
x fastest) and, with has_truth, the true specimen on the same voxels.

Printed, one measure a line:
  shells r_1 ... r_10   the map's power over the direct summing's in ten
                        radial shells up to Nyquist
  sharp r_1 ... r_10    the same over the direct summing that samples each
                        weighted projection by cubic spline interpolation
                        instead (as sharp as sampling gets: the map may
                        not be noisier than that)
  corr c_map c_direct   correlations with the true specimen (with has_truth)
  diff d                largest |map - direct| over the direct summing's
                        largest |value|
  edge d                the same over the voxels on the map's six faces
  zero n                planes x = const all zero in the map where the
                        direct summing reaches a thousandth of its peak
  wide d_map d_direct   with --wide: the largest difference to the summing
                        whose projections are padded K times further, of
                        the map and of the direct summing, over the wide
                        summing's peak: what the padding's wrap-round
                        leaves in either
"""
import functools
import sys

import numpy as np
from scipy import ndimage


def smooth_size(n):
    """The smallest size >= n without a prime factor above 19."""
    while True:
        m = n
        for p in (2, 3, 5, 7, 11, 13, 17, 19):
            while m % p == 0:
                m //= p
        if m == 1:
            return n
        n += 1


def read_case(name):
    raw = open(name, "rb").read()
    at = 0

    def take(dtype, count):
        nonlocal at
        a = np.frombuffer(raw, dtype=dtype, count=count, offset=at)
        at += a.nbytes
        return a

    nproj, nx, ny, nz, has_truth = (int(v) for v in take("<i8", 5))
    projs = []
    for _ in range(nproj):
        w, h = (int(v) for v in take("<i8", 2))
        origin = take("<f8", 2).copy()
        A = take("<f8", 9).reshape(3, 3).copy()
        data = take("<f4", w * h).reshape(h, w).astype(np.float64)
        projs.append((data, origin, A))
    shape = (nz, ny, nx)
    ours = take("<f4", nx * ny * nz).reshape(shape)
    truth = take("<f4", nx * ny * nz).reshape(shape) if has_truth else None
    return projs, (nx, ny, nz), ours, truth


def geometry(projs):
    """The common tilt axis and each projection's share of the half circle:
    half the gaps to its neighbours in angle about the axis, a wrap-round gap
    wider than twice the median being the missing wedge."""
    normals = []
    for _, _, A in projs:
        n = np.linalg.inv(A)[2]
        normals.append(n / np.linalg.norm(n))
    normals = np.array(normals)
    _, vectors = np.linalg.eigh(normals.T @ normals)
    axis = vectors[:, 0]
    e1 = np.array([0.0, 1.0, 0.0]) if abs(axis[0]) > 0.9 else np.array([1.0, 0.0, 0.0])
    e1 -= (e1 @ axis) * axis
    e1 /= np.linalg.norm(e1)
    e2 = np.cross(axis, e1)
    angle = np.mod(np.arctan2(normals @ e2, normals @ e1), np.pi)
    order = np.argsort(angle, kind="stable")
    count = len(projs)
    share = np.full(count, np.pi)
    if count < 2:
        return axis, share
    a = angle[order]
    gap = np.append(np.diff(a), a[0] + np.pi - a[-1])
    median = np.sort(gap[:-1])[(count - 1) // 2]
    if gap[-1] > 2 * median:
        gap[-1] = median
    share[order] = 0.5 * (gap + np.roll(gap, 1))
    return axis, share


def voxel_points(size):
    nx, ny, nz = size
    k, j, i = np.meshgrid(np.arange(nz) - nz // 2, np.arange(ny) - ny // 2, np.arange(nx) - nx // 2, indexing="ij")
    return np.stack([i, j, k]).reshape(3, -1).astype(np.float64)


def ramp_axis(perp, size):
    """The ramp's slope, its direction in the image (the larger axis of the
    quadratic form perp^2) and how far its kernel reaches: half the longest
    distance along that direction between two pixels of a projection of
    size (w, h)."""
    xx, yy = perp(1.0, 0.0) ** 2, perp(0.0, 1.0) ** 2
    xy = (perp(1.0, 1.0) ** 2 - xx - yy) / 2
    values, vectors = np.linalg.eigh(np.array([[xx, xy], [xy, yy]]))
    slope, direction = np.sqrt(max(values[1], 0.0)), vectors[:, 1]
    chord = min((n - 1) / abs(d) for n, d in zip(size, direction) if abs(d) > 0)
    return slope, int(np.floor(chord / 2 + 1e-9))


@functools.lru_cache(maxsize=None)
def ramp_table(reach):
    """H(nu) = h(0) + 2 sum over odd n <= reach of h(n) cos(2 pi n nu),
    summed in double on a grid of 0 <= nu <= 1/2 512 times finer than the
    kernel resolves."""
    grid = np.arange(256 * (reach + 1) + 1) / (512.0 * (reach + 1))
    table = np.full(grid.shape, 0.25)
    for n in range(1, reach + 1, 2):
        table -= 2 / (np.pi ** 2 * n * n) * np.cos(2 * np.pi * n * grid)
    return grid, table


def truncated_ramp(reach, nu):
    """H(nu) read linearly between the samples of ramp_table."""
    return np.interp(nu, *ramp_table(reach))


def transfer_weight(projs, i, fx, fy, transfer):
    """Mode 1's weight of projection i at the frequencies (fx, fy) of its
    image, which stand for the specimen frequency K = A_i (fx, fy, 0) (cycles
    per voxel): each term of the sum takes the distance of K from a central
    plane along that plane's unit normal."""
    body, bthr, slab, bwid = transfer
    Ai = projs[i][2]
    h = np.zeros(np.broadcast(fx, fy).shape)
    for _, _, Aj in projs:
        w = np.linalg.norm(Aj[:, 2]) / abs(Aj[2, 2]) if slab else 1.0
        w = w if np.isfinite(w) else 1.0
        a = body * w
        normal = np.linalg.inv(Aj)[2]
        normal = normal / np.linalg.norm(normal)
        d = (normal @ Ai[:, 0]) * fx + (normal @ Ai[:, 1]) * fy
        h = h + w * np.sinc(a * d) * np.exp(-np.pi * (d * a * bwid) ** 2)
    return 1.0 / (body * np.maximum(bthr, h))


def direct_sum(projs, size, order=1, wide=1, transfer=None):
    axis, share = geometry(projs)
    c = voxel_points(size)
    total = np.zeros(c.shape[1])
    for i, ((data, origin, A), s) in enumerate(zip(projs, share)):
        h, w = data.shape
        px = A[:, 0] @ c + origin[0]
        py = A[:, 1] @ c + origin[1]

        def perp(fx, fy):
            K = np.multiply.outer(A[:, 0], fx) + np.multiply.outer(A[:, 1], fy)
            along = np.tensordot(axis, K, axes=1)
            return np.sqrt(np.maximum(0.0, (K * K).sum(axis=0) - along * along))

        flat_x = perp(1.0, 0.0) ** 2 < 1e-12 * max(perp(0.0, 1.0) ** 2, 1e-300)
        flat_y = perp(0.0, 1.0) ** 2 < 1e-12 * max(perp(1.0, 0.0) ** 2, 1e-300)

        def padded(n, flat, p):
            reach = int(np.ceil(max(0.0, -p.min(), p.max() - (n - 1)))) + 8
            return smooth_size(max(n + 32 if flat else 2 * n, n + 16, n + 2 * reach))

        PX0, PY0 = padded(w, flat_x, px), padded(h, flat_y, py)
        PX, PY = (smooth_size(wide * PX0), smooth_size(wide * PY0)) if wide > 1 else (PX0, PY0)
        ox, oy = (PX - w) // 2, (PY - h) // 2
        big = np.pad(data, ((oy, PY - h - oy), (ox, PX - w - ox)), mode="edge")
        fy = np.fft.fftfreq(PY)[:, None]
        fx = np.fft.rfftfreq(PX)[None, :]
        if transfer:
            weight = transfer_weight(projs, i, fx, fy, transfer)
        else:
            r = np.sqrt(fx * fx + fy * fy)
            rolloff = np.where(r <= 0.4, 1.0, np.where(r >= 0.5, 0.0, 0.5 * (1 + np.cos(np.pi * (r - 0.4) / 0.1))))
            slope, reach = ramp_axis(perp, (w, h))
            if slope > 0:
                nu = np.minimum(perp(np.broadcast_to(fx, r.shape), np.broadcast_to(fy, r.shape)) / slope, 0.5)
                weight = s * slope * truncated_ramp(reach, nu) * rolloff
            else:
                weight = np.zeros(r.shape)
        weighted = np.fft.irfft2(np.fft.rfft2(big) * weight, s=big.shape)
        total += ndimage.map_coordinates(weighted, [py + oy, px + ox], order=order, mode="nearest")
    nx, ny, nz = size
    return total.reshape(nz, ny, nx)


def shells(a, b, count=10):
    """Power of a over that of b in radial shells up to Nyquist."""
    fa, fb = np.abs(np.fft.fftn(a)) ** 2, np.abs(np.fft.fftn(b)) ** 2
    f = np.meshgrid(*(np.fft.fftfreq(n) for n in a.shape), indexing="ij")
    r = np.sqrt(sum(x * x for x in f)) / 0.5
    out = []
    for s in range(count):
        inside = (r >= s / count) & (r < (s + 1) / count)
        out.append(fa[inside].sum() / fb[inside].sum())
    return out


def corr(a, b):
    a = a - a.mean()
    b = b - b.mean()
    return float((a * b).sum() / np.sqrt((a * a).sum() * (b * b).sum()))


def main():
    args = iter(sys.argv[2:])
    wide, transfer = 1, None
    for a in args:
        if a == "--wide":
            wide = int(next(args))
        elif a == "--transfer":
            transfer = tuple(float(next(args)) for _ in range(4))
    projs, size, ours, truth = read_case(sys.argv[1])
    ref = direct_sum(projs, size, transfer=transfer)
    peak = np.abs(ref).max()
    print("shells " + " ".join(f"{v:.4f}" for v in shells(ours, ref)))
    print("sharp " + " ".join(f"{v:.4f}" for v in shells(ours, direct_sum(projs, size, order=3, transfer=transfer))))
    if truth is not None:
        print(f"corr {corr(ours, truth):.5f} {corr(ref, truth):.5f}")
    print(f"diff {np.abs(ours - ref).max() / peak:.6f}")
    face = np.zeros(ref.shape, bool)
    face[[0, -1], :, :] = face[:, [0, -1], :] = face[:, :, [0, -1]] = True
    print(f"edge {np.abs(ours - ref)[face].max() / peak:.6f}")
    zero = [(ours[:, :, x] == 0).all() and np.abs(ref[:, :, x]).max() > 1e-3 * peak for x in range(size[0])]
    print(f"zero {sum(zero)}")
    if wide > 1:
        far = direct_sum(projs, size, wide=wide, transfer=transfer)
        top = np.abs(far).max()
        print(f"wide {np.abs(ours - far).max() / top:.6f} {np.abs(ref - far).max() / top:.6f}")


if __name__ == "__main__":
    main()
