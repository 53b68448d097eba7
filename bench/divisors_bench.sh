#!/bin/sh
# y7divisors against coreutils factor on the same numbers, and the sizes
# search with large limits:
#   sh bench/divisors_bench.sh <build>/bin
set -e
bin=${1:?usage: divisors_bench.sh <bin dir>}
numbers="18446744073709551557 18446744073709551615 1000000000000000003 999999999999999989 \
  1000000007000000063 4611686014132420609 18446743979220271189 12345678910111213"
run() {  # seconds for 20 rounds of the command over every number
  start=$(date +%s.%N)
  i=0
  while [ $i -lt 20 ]; do
    for n in $numbers; do "$@" $n >/dev/null; done
    i=$((i + 1))
  done
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
ours=$(run "$bin/y7divisors")
theirs=$(run factor)
printf 'factorisation, %s numbers x 20: y7divisors %.3f s, factor %.3f s, ratio factor/y7divisors %.2f\n' \
  "$(echo $numbers | wc -w)" "$ours" "$theirs" "$(echo "$theirs / $ours" | bc -l)"
for args in "-ge 1000000000 1000000000000000003" "-le 1000000000 18446744073709551557" \
  "-ge 1000000 999999999999999989" "-ge 7 18446744073709551" \
  "-ge 40 1000000000000000003" "-ge 64 1000000000000000003" "-ge 79 1000000000000000003" \
  "-le 71 18446744073709551000" "-le 97 18446744073709551000" "-le 127 18446744073709551000" ; do
  start=$(date +%s.%N)
  r=$("$bin/y7divisors" $args)
  end=$(date +%s.%N)
  printf 'y7divisors %s -> %s: %.3f s\n' "$args" "$r" "$(echo "$end - $start" | bc)"
done
