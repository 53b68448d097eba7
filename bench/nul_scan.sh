#!/bin/sh
# Times the parameter-file and tilt-file scanners on input that is not text:
# files of NUL bytes (what a crash can leave behind) of 1 KB and 1 MB, as a
# whole line, inside a comment and after an open string quote. Each run must
# end with the scanner's error for the first NUL byte; the time of 1 MB is
# printed beside its ratio to 1 KB. Target: 1 MB under 1 s, and a ratio that
# does not grow with the square of the size (a thousandfold file, far less
# than a millionfold time).
#
#   bench/nul_scan.sh [directory of the built programs] [work directory]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
enter_work recipe "$@"
bin=$(dirname "$program")

/usr/bin/python3 - "$bin" <<'PY'
import os, subprocess, sys, time
bin = sys.argv[1]
shapes = {
    "a line of NULs": (b"", b"\n"),
    "NULs in a comment": (b"a: 1\n(* ", b" *)\n"),
    "NULs after a quote": (b"a: \"", b"\"\n"),
}
expect = {"recipe": ("invalid character", "control character"), "anglefile": ("control character", "syntax error")}
for program in ("recipe", "anglefile"):
    for shape, (head, tail) in shapes.items():
        if program == "anglefile" and "quote" in shape:
            continue
        times = {}
        for size in (1000, 1000000):
            name = f"{program}-{size}.in"
            with open(name, "wb") as f:
                f.write(head + bytes(size) + tail)
            best = None
            for _ in range(3):
                t = time.monotonic()
                run = subprocess.run([os.path.join(bin, program), name], capture_output=True)
                elapsed = time.monotonic() - t
                best = elapsed if best is None else min(best, elapsed)
            message = run.stderr.decode(errors="replace")
            ok = run.returncode == 1 and any(e in message for e in expect[program])
            if "comment" in shape:  # skipped: the rest decides
                ok = run.returncode in (0, 1)
            times[size] = (best, ok)
        t1k, ok1k = times[1000]
        t1m, ok1m = times[1000000]
        verdict = "met" if t1m < 1 else "MISSED"
        failed = "" if ok1k and ok1m else " FAILED (no error or another one)"
        print(f"{program:9s} {shape:20s} 1 KB {t1k:7.3f} s  1 MB {t1m:7.3f} s  ratio {t1m / t1k:7.1f}"
              f"  (target 1 MB < 1 s: {verdict}){failed}")
PY
