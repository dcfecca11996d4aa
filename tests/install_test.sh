#!/usr/bin/env bash
# Installs the library into a prefix of its own, then uses it from there as
# a new user would:
#   - the installed headers are the public tree and the version header, no more;
#   - the static library, and the shared one with its SONAME link where the
#     build made one;
#   - tests/consumer, built with find_package(qel_ipc) and no C++ standard of
#     its own, after the version file has refused a newer minor and major:
#     qel::qel_ipc is the shared library where there is one, and
#     qel::qel_ipc_static links no shared library of ours;
#   - the same program built with nothing but `pkg-config --cflags --libs`;
#   - the installed qel-ipc's --version, when the tool is built.
#   install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR CXX_COMPILER [LAUNCHER]
set -euo pipefail
build_dir=$(realpath "$1")
source_dir=$(realpath "$2")
work=$(realpath -m "$3")
cxx=$4
launcher=${5:-}

fail() { echo "install_test: $*" >&2; exit 1; }
# Runs a step quietly; shows its output when it fails.
quiet() {
    local log=$1
    shift
    "$@" >"$work/$log.log" 2>&1 || { cat "$work/$log.log"; fail "$* failed"; }
}

version=$(<"$source_dir/VERSION")
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

quiet install cmake --install "$build_dir" --prefix "$prefix"

# The API, and nothing else: what a program includes to connect, send,
# receive, decode records, listen and accept.
expected_headers="qel/ipc/version.hpp
qel/ipc/io/error.hpp
qel/ipc/io/stream.hpp
qel/ipc/io/deadline.hpp
qel/ipc/io/stats.hpp
qel/ipc/io/native_handle.hpp
qel/ipc/frame/json.hpp
qel/ipc/frame/envelope.hpp
qel/ipc/frame/hello.hpp
qel/ipc/codec/frame_codec.hpp
qel/ipc/codec/frame_cutter.hpp
qel/ipc/codec/base64.hpp
qel/ipc/transport/local_socket.hpp
qel/ipc/transport/handshake.hpp
qel/ipc/msg/kinds.hpp
qel/ipc/msg/records.hpp
qel/ipc/msg/record_schema.hpp
qel/ipc/msg/record_json.hpp
qel/ipc/msg/catalogue.hpp
qel/ipc/brain/event.hpp
qel/ipc/brain/intake.hpp
qel/ipc/brain/client.hpp
qel/ipc/brain/client_stats.hpp
qel/ipc/broker/request.hpp
qel/ipc/broker/broker.hpp
qel/ipc/broker/connection_stats.hpp"
installed_headers=$(cd "$prefix/include" && find . -type f | sed 's|^\./||')
if ! diff <(sort <<<"$expected_headers") <(sort <<<"$installed_headers") >"$work/headers.diff"; then
    cat "$work/headers.diff"
    fail "installed headers differ from the API (< expected, > installed)"
fi

libdir=$(dirname "$(find "$prefix" -name libqel_ipc.a)")
[[ -f $libdir/libqel_ipc.a ]] || fail "no static library installed"
shared=false
if [[ -n $(find "$build_dir/src" -maxdepth 1 -name 'libqel_ipc.so*') ]]; then
    shared=true
    major=${version%%.*}
    [[ -f $libdir/libqel_ipc.so.$version && -L $libdir/libqel_ipc.so.$major && -L $libdir/libqel_ipc.so ]] \
        || fail "the shared library is built but not installed as libqel_ipc.so.$version with its links"
    soname=$(readelf -d "$libdir/libqel_ipc.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [[ $soname == "libqel_ipc.so.$major" ]] || fail "the shared library's SONAME is '$soname'"
fi
# Whether a program asks the dynamic linker for our shared library.
uses_shared() { readelf -d "$1" 2>/dev/null | grep -q 'NEEDED.*libqel_ipc\.so'; }

# Only the prefix is searched: the source and build trees must not leak in.
expected_line="qel_ipc $version: hello from a brain, protocol version 1"
for library in qel::qel_ipc qel::qel_ipc_static; do
    consumer=$work/cmake-consumer-${library#qel::}
    quiet configure cmake -S "$source_dir/tests/consumer" -B "$consumer" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DQEL_CONSUMER_LIBRARY=$library \
        -DCMAKE_PREFIX_PATH="$prefix" -DQEL_EXPECTED_VERSION="$version"
    quiet build cmake --build "$consumer"
    line=$("$consumer/consumer")
    [[ $line == "$expected_line" ]] || fail "find_package consumer of $library printed '$line', not '$expected_line'"
done
if $shared; then
    uses_shared "$work/cmake-consumer-qel_ipc/consumer" || fail "qel::qel_ipc is not the shared library"
fi
! uses_shared "$work/cmake-consumer-qel_ipc_static/consumer" || fail "qel::qel_ipc_static uses the shared library"

pc_file=$(find "$prefix" -name qel-ipc.pc)
[[ -n $pc_file ]] || fail "no qel-ipc.pc installed"
export PKG_CONFIG_LIBDIR=${pc_file%/*}
unset PKG_CONFIG_PATH
pc_version=$(pkg-config --modversion qel-ipc)
[[ $pc_version == "$version" ]] || fail "pkg-config says version '$pc_version', not '$version'"
# Word splitting of the flags is what a makefile would do with them.
# shellcheck disable=SC2046
quiet pkg-config-build $launcher "$cxx" -o "$work/pc-consumer" "$source_dir/tests/consumer/main.cpp" \
    $(pkg-config --cflags --libs qel-ipc)
line=$(LD_LIBRARY_PATH=$libdir "$work/pc-consumer")
[[ $line == "$expected_line" ]] || fail "pkg-config consumer printed '$line', not '$expected_line'"

if [[ -e $build_dir/tools/qel-ipc ]]; then
    [[ -x $prefix/bin/qel-ipc ]] || fail "qel-ipc is built but not installed"
    tool_version=$("$prefix/bin/qel-ipc" --version)
    [[ $tool_version == "qel-ipc $version" ]] \
        || fail "qel-ipc --version printed '$tool_version', not 'qel-ipc $version'"
fi
echo "install_test: find_package, pkg-config and the version all agree on $version (shared library: $shared)"
