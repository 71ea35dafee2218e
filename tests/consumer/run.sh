#!/usr/bin/env bash
# Installs the built library into a fresh prefix, then builds and runs a C
# and a C++ consumer against it, through find_package and through pkg-config.
set -euo pipefail
build=$1 source=$2 cc=$3 cxx=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'velqor.pc')")/..

check() { # program label
  out=$("$1")
  case $out in
    *"[Info ] "*"consumer $2"*"|level 7") echo "ok: $2 via $3" ;;
    *) echo "unexpected output from $2 via $3: $out"; exit 1 ;;
  esac
}

cmake -S "$source" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake" >/dev/null
check "$work/cmake/consumer-c" c find_package
check "$work/cmake/consumer-cxx" c++ find_package

export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs velqor)
rpath=-Wl,-rpath,$(pkg-config --variable=libdir velqor)
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$source/consumer.c" $flags "$rpath" -o "$work/pc-c"
# shellcheck disable=SC2086
"$cxx" -std=c++11 -Wall -Wextra -pedantic -Werror "$source/consumer.cpp" $flags "$rpath" -o "$work/pc-cxx"
check "$work/pc-c" c pkg-config
check "$work/pc-cxx" c++ pkg-config
