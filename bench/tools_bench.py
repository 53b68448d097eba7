#!/usr/bin/python3
"""Times the image tools against plain byte copies and numpy/skimage doing the
same work, and reports peak memory.

    bench/tools_bench.py [directory of the built programs] [work directory]

The work directory (default: a new one under $TMPDIR) needs about 4 GB.
TOOLS_BENCH_SCALE (default 1) divides the data sizes for a quick run;
TOOLS_BENCH_RUNS (default 3) repetitions, the best time counts.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import mrcfile
import numpy as np

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', 'build', 'bin'))
SCALE = int(os.environ.get('TOOLS_BENCH_SCALE', '1'))
RUNS = int(os.environ.get('TOOLS_BENCH_RUNS', '3'))
PY = '/usr/bin/python3'


def run(cmd):
    """Best elapsed seconds and peak resident kB of a command (peak memory
    from /usr/bin/time, so that the forking python does not count)."""
    best, rss = None, 0
    for _ in range(RUNS):
        t = time.monotonic()
        status = subprocess.call(['/usr/bin/time', '-f', '%M', '-o', 'rss.txt'] + cmd, stdout=subprocess.DEVNULL)
        dt = time.monotonic() - t
        if status:
            raise SystemExit('failed: %s' % ' '.join(cmd))
        best = dt if best is None else min(best, dt)
        with open('rss.txt') as f:
            rss = max(rss, int(f.read().split()[-1]))
    return best, rss


def report(label, ours, ref, ref_label):
    print('%-28s %8.3f s %8d kB   %-26s %8.3f s %8d kB   ratio %.2f' %
          (label, ours[0], ours[1], ref_label, ref[0], ref[1], ours[0] / ref[0]))
    sys.stdout.flush()


def tool(name, *args):
    return [os.path.join(BIN, name)] + list(args)


def py(script):
    return [PY, '-c', script]


def native(path, array, low=(0, 0, 0, 0), attr=0, code=None):
    """Writes a numpy array (C order, x last) as a native y7 image."""
    codes = {np.dtype(np.uint8): 0x201001, np.dtype(np.float32): 0x501004, np.dtype(np.complex64): 0xd02008}
    dims = list(array.shape[::-1])
    head = bytearray(128)
    head[0:8] = b'Y7IMAGE\0'
    head[8:12] = (1).to_bytes(4, 'little')
    head[16:20] = (code or codes[array.dtype]).to_bytes(4, 'little')
    head[20:24] = attr.to_bytes(4, 'little')
    head[24:28] = len(dims).to_bytes(4, 'little')
    for i in range(4):
        head[32 + 8 * i:40 + 8 * i] = (dims[i] if i < len(dims) else 1).to_bytes(8, 'little')
        head[64 + 8 * i:72 + 8 * i] = low[i].to_bytes(8, 'little', signed=True)
    head[96:104] = (128).to_bytes(8, 'little')
    with open(path, 'wb') as f:
        f.write(head)
        array.tofile(f)


def main():
    work = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(dir=os.environ.get('TMPDIR', '/tmp'))
    os.chdir(work)
    rng = np.random.default_rng(1)
    try:
        # y7info -stat on a 1 GiB volume.
        n = 1024 // SCALE
        with mrcfile.new_mmap('v.mrc', shape=(n, 512 // SCALE, 512), mrc_mode=2) as m:
            for z in range(0, n, 64):
                m.data[z:z + 64] = rng.random((min(64, n - z), 512 // SCALE, 512), dtype=np.float32)
        report('y7info -stat 1 GiB', run(tool('y7info', '-sh', '-stat', 'v.mrc')),
               run(py("import mrcfile, numpy as np\n"
                      "a = mrcfile.mmap('v.mrc', mode='r').data\n"
                      "print(a.min(), a.max(), a.mean(dtype=np.float64), a.std(dtype=np.float64))")),
               'numpy on mrcfile.mmap')
        os.remove('v.mrc')

        # y7crop 512^3 out of 1024^3 (uint8, native).
        n = 1024 // SCALE
        h = n // 2
        native('big.y7', np.zeros((n, n, n), np.uint8))
        report('y7crop 512^3 of 1024^3', run(tool('y7crop', '-s', str(h), str(h), str(h), '-o', str(h // 2), str(h // 2),
                                                  str(h // 2), 'big.y7', 'part.y7')),
               run(['dd', 'if=big.y7', 'of=part.raw', 'bs=1M', 'count=%d' % (h ** 3 >> 20), 'status=none']),
               'dd of the same bytes')
        for f in ('big.y7', 'part.y7', 'part.raw'):
            os.remove(f)

        # y7join 4 x 256 MiB.
        q = 256 // SCALE
        for i in range(4):
            native('j%d.y7' % i, np.full((q, 1024, 256), i, np.float32))
        report('y7join 4 x 256 MiB', run(tool('y7join', 'j0.y7', 'j1.y7', 'j2.y7', 'j3.y7', 'joined.y7')),
               run(['sh', '-c', 'cat j0.y7 j1.y7 j2.y7 j3.y7 > joined.raw']), 'cat of the same bytes')
        for f in ('j0.y7', 'j1.y7', 'j2.y7', 'j3.y7', 'joined.y7', 'joined.raw'):
            os.remove(f)

        # y7mosaic of a 256-image stack of 256^2.
        with mrcfile.new('stack.mrc') as m:
            m.set_data(rng.random((256 // SCALE, 256, 256), dtype=np.float32))
        report('y7mosaic 256 x 256^2', run(tool('y7mosaic', '-sep', '0', '-pad', '0', '-col', '16', 'stack.mrc', 'm.y7')),
               run(py("import mrcfile, numpy as np, skimage.util\n"
                      "a = mrcfile.open('stack.mrc').data\n"
                      "m = skimage.util.montage(a, grid_shape=(-(-a.shape[0] // 16), 16), fill=a.min())\n"
                      "with mrcfile.new('m.mrc', overwrite=True) as f: f.set_data(m)")),
               'skimage.util.montage')
        os.remove('stack.mrc')

        # y7stencil: 10,000 discs on 4096^2.
        n = 4096 // SCALE
        pos = rng.random((10000 // SCALE, 2)) * n
        np.savetxt('pos.txt', pos)
        report('y7stencil 10k discs 4096^2', run(tool('y7stencil', '-s', str(n), str(n), '-md', '9', '9', '-pos', 'pos.txt',
                                                      'mask.y7')),
               run(py("import numpy as np, skimage.draw, mrcfile\n"
                      "n = %d\n"
                      "m = np.zeros((n, n), np.float32)\n"
                      "for x, y in np.loadtxt('pos.txt'):\n"
                      "    rr, cc = skimage.draw.disk((y, x), 4.5, shape=m.shape)\n"
                      "    m[rr, cc] = 1\n"
                      "with mrcfile.new('mask.mrc', overwrite=True) as f: f.set_data(m)" % n)),
               'skimage.draw.disk loop')

        # y7unfold of a 256^3 half-stored transform.
        n = 256 // SCALE
        half = (rng.standard_normal((n, n, n // 2 + 1)) + 1j * rng.standard_normal((n, n, n // 2 + 1))).astype(np.complex64)
        native('half.y7', half, attr=0x1A)
        half.tofile('half.raw')
        report('y7unfold 256^3', run(tool('y7unfold', 'half.y7', 'full.y7')),
               run(py("import numpy as np\n"
                      "n = %d\n"
                      "h = np.fromfile('half.raw', np.complex64).reshape(n, n, n // 2 + 1)\n"
                      "f = np.empty((n, n, n), np.complex64)\n"
                      "f[:, :, :n // 2 + 1] = h\n"
                      "k = np.arange(n // 2 + 1, n)\n"
                      "f[:, :, k] = np.conj(h[(-np.arange(n)) %% n][:, (-np.arange(n)) %% n][:, :, n - k])\n"
                      "f.tofile('full.raw')" % n)),
               'numpy index expansion')
    finally:
        if len(sys.argv) <= 2:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
