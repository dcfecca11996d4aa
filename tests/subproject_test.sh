#!/usr/bin/env bash
# Builds tests/consumer with the checkout added through add_subdirectory,
# with GoogleTest and CLI11 made unfindable: a subproject gets the library
# alone, and no test or tool targets.
#   subproject_test.sh SOURCE_DIR WORK_DIR CXX_COMPILER [LAUNCHER]
set -euo pipefail
source_dir=$(realpath "$1")
work=$(realpath -m "$2")
cxx=$3
launcher=${4:-}

fail() { echo "subproject_test: $*" >&2; exit 1; }
quiet() {
    local log=$1
    shift
    "$@" >"$work/$log.log" 2>&1 || { cat "$work/$log.log"; fail "$* failed"; }
}

rm -rf "$work"
mkdir -p "$work"
build=$work/build

quiet configure cmake -S "$source_dir/tests/consumer" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DQEL_IPC_SOURCE_DIR="$source_dir" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON

# Every executable the build would make: the consumer and nothing else.
executables=$(ninja -C "$build" -t targets all | sed -n 's/^\([^:]*\): CXX_EXECUTABLE_LINKER.*/\1/p')
[[ $executables == consumer ]] || fail "executables besides the consumer: $(echo $executables)"
ctest_list=$(cd "$build" && ctest -N | tail -n 1)
[[ $ctest_list == "Total Tests: 0" ]] || fail "the subproject registered tests: $ctest_list"

quiet build cmake --build "$build"
line=$("$build/consumer")
[[ $line == "qel_ipc $(<"$source_dir/VERSION"): hello from a brain, protocol version 1" ]] \
    || fail "the consumer printed '$line'"
echo "subproject_test: the library alone, built and used through add_subdirectory"
