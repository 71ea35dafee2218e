#!/usr/bin/env bash
# Compiles every source that the console build shares with the host for the
# console's target triple, x86_64-scei-ps4, against clang's own resource
# headers and musl's as a stand-in C library, with the project's warnings as
# errors. It proves the sources need nothing from a host's GNU defaults; it
# does not link or run anything. src/platform/ps4.cpp is left out: it sets
# the BSD socket address's length byte (sin_len), which musl's headers lack.
#
#   tools/console-compile.sh [BUILD_DIR]   (default build-console; needs clang and musl-tools)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-console}
musl=/usr/include/x86_64-linux-musl
[ -d "$musl" ] || { echo "musl's headers are missing: apt-get install musl-tools" >&2; exit 1; }
rm -rf "$out" && mkdir -p "$out"

flags=(--target=x86_64-scei-ps4 -std=c++17 -O2 -nostdinc -isystem "$(clang -print-resource-dir)/include"
  -isystem "$musl" -DVELQOR_BUILDING -DVELQOR_SHARED
  -DVELQOR_VERSION_TEXT=\"console\" -fno-exceptions -fno-rtti -fno-threadsafe-statics -fPIC
  -fvisibility=hidden -Iinclude -Isrc
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2 -Wundef -Wmissing-declarations -Werror)
count=0
for s in src/*.cpp; do
  clang++ "${flags[@]}" -c "$s" -o "$out/$(basename "$s" .cpp).o"
  count=$((count + 1))
done
echo "x86_64-scei-ps4: $count shared sources compiled (src/platform/ps4.cpp left out: musl has no sin_len)"
