#!/usr/bin/env bash
# The library on a second C library: every library source with the host
# platform layer compiled against musl's headers with the project's warnings
# as errors, archived, then the C demo, the C smoke test and the formatter's
# differential against musl's own snprintf linked statically and run.
#
#   tools/musl-check.sh [BUILD_DIR]      (default build-musl; needs musl-tools)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-musl}
musl=/usr/include/x86_64-linux-musl
[ -d "$musl" ] || { echo "musl's headers are missing: apt-get install musl-tools" >&2; exit 1; }
rm -rf "$out" && mkdir -p "$out/obj"

warnings=(-Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2 -Wundef -Wmissing-declarations
  -Werror)
cxxflags=(-std=c++17 -O2 -nostdinc -isystem "$musl" -isystem "$(gcc -print-file-name=include)"
  -DVELQOR_BUILDING -DVELQOR_VERSION_TEXT=\"musl\"
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -Iinclude -Isrc "${warnings[@]}")
sources=(src/*.cpp src/platform/host.cpp)
for s in "${sources[@]}"; do
  g++ "${cxxflags[@]}" -c "$s" -o "$out/obj/$(basename "$s" .cpp).o"
done
ar rcs "$out/libVelqor.a" "$out"/obj/*.o
echo "musl: ${#sources[@]} sources built into $out/libVelqor.a"

for program in examples/demo.c tests/c/smoke.c tests/c/format_differential.c; do
  musl-gcc -std=c99 -O2 -static "${warnings[@]}" -Wno-format-nonliteral -Iinclude "$program" \
    "$out/libVelqor.a" -o "$out/$(basename "$program" .c)"
done
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && "$root/$out/demo" > demo.out 2> demo.err)
echo "musl: the demo ran, $(wc -l < "$work/demo.out") lines of output"
"$out/smoke" "$work"
"$out/format_differential" "$work" 12000
