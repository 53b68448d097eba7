#!/usr/bin/python3
"""Writes the seed corpora of the image-file fuzz targets: a few small files
of each format, both byte orders where the format has them, into
corpus/imageio_<format>/ and all of them into corpus/imageio_detect/."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def y7(type_code, attr, sizes, data):
    dim = len(sizes)
    sizes = list(sizes) + [1] * (4 - dim)
    hdr = b'Y7IMAGE\0' + struct.pack('<5I', 1, 0, type_code, attr, dim) + b'\0' * 4
    hdr += struct.pack('<4Q', *sizes) + struct.pack('<4q', 0, -1, 2, 0) + struct.pack('<Q', 128)
    return hdr.ljust(128, b'\0') + data


def tiff(width, height, spp, compression, pixels):
    strip = zlib.compress(pixels) if compression == 8 else pixels
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 8), (259, 3, 1, compression),
               (262, 3, 1, 2 if spp == 3 else 1), (273, 4, 1, 0), (277, 3, 1, spp), (278, 4, 1, height),
               (279, 4, 1, len(strip))]
    at = 8 + 2 + 12 * len(entries) + 4
    out = b'II*\0' + struct.pack('<IH', 8, len(entries))
    for tag, typ, count, value in entries:
        if tag == 273:
            value = at
        packed = struct.pack('<HH', value, 0) if typ == 3 else struct.pack('<I', value)
        out += struct.pack('<HHI', tag, typ, count) + packed
    return out + struct.pack('<I', 0) + strip


def ccp4(order, ccp4_mark, mode, nc, nr, ns, nx, data, nsymbt=0):
    hdr = bytearray(1024)
    ints = {0: nc, 1: nr, 2: ns, 3: mode, 4: -3, 5: 0, 6: 1, 7: nx, 8: nr, 9: ns, 16: 1, 17: 2, 18: 3, 22: 1,
            23: nsymbt, 55: 1}
    for k, v in ints.items():
        struct.pack_into(order + 'i', hdr, 4 * k, v)
    for k, v in {10: nx, 11: nr, 12: ns, 13: 90, 14: 90, 15: 90}.items():
        struct.pack_into(order + 'f', hdr, 4 * k, v)
    if ccp4_mark:
        hdr[208:212] = b'MAP '
        hdr[212:216] = b'\x44\x41\0\0' if order == '<' else b'\x11\x11\0\0'
    hdr[224:240] = b'fuzz seed label '
    return bytes(hdr) + b'\0' * nsymbt + data


def suprim(order, code, bpe, columns, rows, slices, data):
    params = [0] * 128
    params[11] = slices
    hdr = struct.pack(order + 'B9i128i', 0, rows, columns, bpe, code, 0, 0, 0, 0, 0, *params)
    trace = struct.pack(order + 'i', 1)
    for text in (b'created\0', b'modified\0', b'none\0'):
        trace += struct.pack(order + 'i', len(text)) + text
    return hdr + trace + struct.pack(order + 'i', 0) + data


def em(order, code, nx, ny, nz, data):
    machine = 6 if order == '<' else 3
    hdr = struct.pack(order + '4B3i', machine, 0, 0, code, nx, ny, nz)
    return hdr.ljust(512, b'\0') + data


def f32(order, n):
    return struct.pack(order + '%df' % n, *[i * 0.5 - 3 for i in range(n)])


def i16(order, n):
    return struct.pack(order + '%dh' % n, *[i * 7 - 20 for i in range(n)])


SEEDS = {
    'y7': {
        'u8_3x2': y7(0x201001, 0, (3, 2), bytes(range(6))),
        'r32_2x2x2': y7(0x501004, 0, (2, 2, 2), f32('<', 8)),
        'c32_half': y7(0xd02008, 0x1a, (3, 2), f32('<', 12)),
        'i16_4d': y7(0x301002, 0, (2, 1, 2, 2), i16('<', 8)),
    },
    'tiff': {
        'gray': tiff(4, 3, 1, 1, bytes(range(12))),
        'rgb': tiff(2, 2, 3, 1, bytes(range(12))),
        'deflate': tiff(8, 4, 1, 8, bytes(32)),
    },
    'ccp4': {
        'le_r32': ccp4('<', True, 2, 3, 2, 2, 3, f32('<', 12)),
        'be_i16': ccp4('>', True, 1, 4, 3, 1, 4, i16('>', 12)),
        'half_c32': ccp4('<', True, 4, 3, 2, 1, 4, f32('<', 12)),
    },
    'mrc': {
        'le_u16': ccp4('<', False, 6, 3, 2, 1, 3, i16('<', 6)),
        'be_r32_ext': ccp4('>', False, 2, 2, 1, 3, 2, f32('>', 6), nsymbt=8),
        'i8_line': ccp4('<', False, 0, 5, 1, 1, 5, bytes(range(5))),
    },
    'suprim': {
        'le_r32': suprim('<', 2, 4, 3, 2, 0, f32('<', 6)),
        'be_i16_3d': suprim('>', 5, 2, 2, 2, 2, i16('>', 8)),
        'u8': suprim('<', 1, 1, 4, 2, 1, bytes(range(8))),
    },
    'em': {
        'le_r32': em('<', 5, 3, 2, 1, f32('<', 6)),
        'be_i16_3d': em('>', 2, 2, 2, 2, i16('>', 8)),
        'c32': em('<', 8, 4, 2, 1, f32('<', 12)),
    },
}

for fmt, files in SEEDS.items():
    for target in ('imageio_' + fmt, 'imageio_detect'):
        d = os.path.join(HERE, 'corpus', target)
        os.makedirs(d, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(d, fmt + '_' + name if target == 'imageio_detect' else name), 'wb') as f:
                f.write(data)
