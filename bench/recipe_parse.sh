#!/bin/sh
# Times the parameter-file parser through the recipe program on generated
# files that once took quadratic time or memory, and reports peak memory:
#   - 40,000 parameters on short lines (name lookups),
#   - one 4 MB line holding a vector constant, and the same text on short
#     lines for comparison (the scanner's buffer),
#   - 3,300 sections nested on one long line (the line text kept per
#     section).
# Targets: the 40,000-parameter file under 0.3 s, the 4 MB line under 1 s.
#
#   bench/recipe_parse.sh [directory of the built programs] [work directory]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
. "$here/timing.sh"
enter_work recipe "$@"
recipe=$program
python=/usr/bin/python3

"$python" - <<'PY'
import random
rnd = random.Random(7)
with open("params.param", "w") as f:
    for i in range(40000):
        kind = i % 4
        if kind == 0:
            f.write(f"p{i:05d}: {rnd.randrange(1 << 40)}\n")
        elif kind == 1:
            f.write(f"p{i:05d}: {rnd.random():.6f}\n")
        elif kind == 2:
            f.write(f"p{i:05d}: \"s{i:05d}\"\n")
        else:
            f.write(f"p{i:05d}: p{i - 3:05d} + 1\n")
values = []
size = 0
i = 0
while size < 4 * 1024 * 1024:
    text = str(i * 7919 % 1000003)
    values.append(text)
    size += len(text) + 2
    i += 1
with open("longline.param", "w") as f:
    f.write("x: {" + ", ".join(values) + "}\n")
with open("shortlines.param", "w") as f:
    f.write("x: {" + ",\n".join(values) + "}\n")
depth = 3300
with open("nested.param", "w") as f:
    f.write("".join(f"section{k:04d}x{'y' * 50} {{ " for k in range(depth)))
    f.write("x: 1" + " }" * depth + "\n")
PY


printf '%s\n' "recipe on generated parameter files ($(wc -c < params.param) / $(wc -c < longline.param) / $(wc -c < nested.param) bytes)"
measure "40,000 parameters" 0.3 "$recipe" params.param
measure "one 4 MB line (vector constant)" 1 "$recipe" longline.param
measure "the same on short lines" - "$recipe" shortlines.param
measure "3,300 nested sections on one line" - "$recipe" nested.param
