#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a C program against it
# twice: through pkg-config and through find_package(qeldc).
set -euo pipefail
build="$1"
src="$2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
libdir="$(ls -d "$tmp"/prefix/lib*/ | head -1)"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 "$src/tests/core/header_c.c" $(pkg-config --cflags --libs qeldc) -o "$tmp/app_pc"
LD_LIBRARY_PATH="$libdir" "$tmp/app_pc"
mkdir -p "$tmp/consumer"
cat > "$tmp/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(qeldc REQUIRED)
add_executable(app "$src/tests/core/header_c.c")
target_link_libraries(app PRIVATE qeldc::qeldc)
CMAKE
cmake -S "$tmp/consumer" -B "$tmp/consumer/build" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/consumer/build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$tmp/consumer/build/app"
