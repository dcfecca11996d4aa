#!/usr/bin/env bash
# Installs the library into a temporary prefix, then configures, builds and
# runs tests/install_consumer against it with find_package(qel_ipc).
#   install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR CXX_COMPILER
set -euo pipefail
build_dir=$1
consumer_src=$2
cxx=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/qel-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" \
    || { cat "$work/install.log"; exit 1; }
# Only the installed prefix is searched: the source tree must not leak in.
cmake -S "$consumer_src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/configure.log" \
    || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
"$work/build/consumer"
