# Shell helpers of the file benchmarks, sourced by them:
#   enter_work PROGRAM [directory of the built programs] [work directory]
# sets $program to the built PROGRAM (default directory: build/bin of the
# source tree) and enters the work directory, a new temporary one removed at
# exit when none is given;
#   measure LABEL LIMIT COMMAND...
# runs COMMAND once with its output thrown away and prints its elapsed time
# (monotonic clock), its peak resident memory and, unless LIMIT is "-",
# whether it stayed under LIMIT seconds; a failed command is marked FAILED.
measure() {
  label=$1
  limit=$2
  shift 2
  set -- $(/usr/bin/python3 -c '
import os, sys, time
t = time.monotonic()
pid = os.fork()
if pid == 0:
    fd = os.open(os.devnull, os.O_WRONLY)
    os.dup2(fd, 1)
    os.execvp(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(time.monotonic() - t, usage.ru_maxrss, 1 if status else 0)' "$@")
  verdict=
  if [ "$limit" != - ]; then
    verdict=$(awk -v t="$1" -v l="$limit" 'BEGIN { print (t < l) ? "(target < " l " s: met)" : "(target < " l " s: MISSED)" }')
  fi
  [ "$3" = 0 ] || verdict="$verdict FAILED"
  printf '%-44s %8.3f s  %8d kB peak %s\n' "$label" "$1" "$2" "$verdict"
}

enter_work() {
  name=$1
  bin=${2:-$(dirname "$0")/../build/bin}
  work=${3:-}
  if [ -z "$work" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
    trap 'rm -rf "$work"' EXIT
  fi
  program=$(cd "$bin" && pwd)/$name
  [ -x "$program" ] || { echo "no $name in $bin" >&2; exit 1; }
  cd "$work"
}
