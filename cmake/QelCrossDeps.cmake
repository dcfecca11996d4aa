# Third-party pieces for the Windows cross build, under the same target names
# that find_package gives the native build: Boost::json, fmt::fmt,
# CLI11::CLI11, GTest::gtest_main. Boost.JSON, fmt and CLI11 are used
# header-only from Debian's headers; GoogleTest is built from Debian's sources.

# Debian's Boost, fmt and CLI11 headers are host packages under /usr/include. Adding
# that directory would also bring in glibc's headers, so a directory in the
# build tree holds one symlink per library instead.
set(QEL_CROSS_INCLUDE_DIR ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${QEL_CROSS_INCLUDE_DIR})
foreach(library boost fmt CLI)
    if(NOT EXISTS /usr/include/${library})
        message(FATAL_ERROR "/usr/include/${library} is missing: run scripts/ensure-packages windows")
    endif()
    file(CREATE_LINK /usr/include/${library} ${QEL_CROSS_INCLUDE_DIR}/${library} SYMBOLIC)
endforeach()

# Imported targets: their include directories count as system directories,
# so the third-party headers stay out of the project's warnings.
add_library(Boost::json INTERFACE IMPORTED)
set_target_properties(Boost::json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${QEL_CROSS_INCLUDE_DIR}
    INTERFACE_COMPILE_DEFINITIONS BOOST_ALL_NO_LIB)
# The library compiles Boost.JSON's sources into itself (src/frame).
set(QEL_BOOST_JSON_HEADER_ONLY ON)

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${QEL_CROSS_INCLUDE_DIR}
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)

# CLI11 (the qel-ipc tool) is header-only by nature.
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${QEL_CROSS_INCLUDE_DIR})

if(QEL_BUILD_TESTS)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    # Newer googletest releases define these aliases themselves.
    if(NOT TARGET GTest::gtest_main)
        add_library(GTest::gtest ALIAS gtest)
        add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
endif()

# Every test and executable runs under Wine, in a prefix inside the build tree.
# WINEDLLOVERRIDES keeps a new prefix from offering to install Mono and Gecko.
# scripts/wine-run runs a program once more when Wine itself failed to start
# it, and only then.
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml= ${PROJECT_SOURCE_DIR}/scripts/wine-run ${QEL_WINE})
# gtest_discover_tests lists the tests when ctest starts rather than after each
# link, so no .exe runs under Wine during the build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
