#!/usr/bin/env bash
# ./build.sh        install what is missing, configure, build, run the demo
# ./build.sh test   the same set-up, every test, then every test again under
#                   AddressSanitizer + UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")"

mode=${1:-build}
jobs=$(nproc)

packages=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          flex bison libfftw3-dev libtiff-dev python3 python3-numpy python3-mrcfile
          libgtk2.0-dev libgtkglext1-dev libglu1-mesa-dev)
if [[ $mode == test ]]; then
  # Tests check our numbers against SciPy, read saved frames with PIL, run
  # the display under a virtual X server with Mesa's software renderer, and
  # need a decimal-comma locale; setfacl gives files the access lists that
  # replaced files must keep; mke2fs makes a small file system that reserves
  # no blocks ahead of the writes (ext2) for the tests of a full disk.
  # The benchmarks' Python scripts compare with SciPy and scikit-image.
  packages+=(python3-scipy python3-skimage python3-pil xvfb xauth libgl1-mesa-dri xdotool imagemagick locales acl e2fsprogs)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ $mode == test ]] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  echo "== generating the de_DE.UTF-8 locale"
  sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen >/dev/null
fi

configure_and_build() {  # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DY7_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# The main tree is built as a packager builds it, optimised and with warnings
# as errors, tests included; the checking tree keeps line tables for its
# reports.
release=(-DCMAKE_BUILD_TYPE=Release)

run_tests() {  # dir
  (cd "$1" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

case "$mode" in
  build)
    configure_and_build build "${release[@]}"
    ./demo.sh build
    ;;
  test)
    configure_and_build build "${release[@]}"
    run_tests build
    echo "== again under AddressSanitizer + UndefinedBehaviorSanitizer"
    configure_and_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DY7_SANITIZE=ON -DY7_BENCH=OFF
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_tests build-asan
    ;;
  *)
    echo "usage: ./build.sh [test]" >&2
    exit 1
    ;;
esac
