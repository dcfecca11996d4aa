# The Debian package, made by CPack from what `cmake --install` installs:
# the shared and static libraries, the headers, the CMake and pkg-config
# files, qel-ipc and its man page. `make package` configures a tree of its
# own for it, with the prefix /usr and the man page on.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qel-ipc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "qel-daemon")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "qel-daemon's broker-brain IPC library, its headers and the qel-ipc tool")
set(CPACK_PACKAGE_DESCRIPTION
    "A C++23 library with which a broker and a brain on one machine talk over a local socket: length-prefixed JSON frames, a Hello handshake, the message catalogue, the brain's pump-mode client and the broker's end. This package holds the shared and static libraries, the headers, the CMake and pkg-config files, and the qel-ipc command-line tool with its man page.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "qel-daemon developers <qel-daemon@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The run-time libraries the binaries need, found by dpkg-shlibdeps; the
# headers need Boost.JSON's and fmt's own (the CMake file asks for both).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libboost-json1.81-dev, libfmt-dev")
# A shlibs file for the packages built on this one; with it CPack has the
# dynamic linker's cache refreshed when the package comes and goes.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
