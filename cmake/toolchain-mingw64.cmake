# Cross build for 64-bit Windows with Debian's mingw-w64 (posix-threads
# variant, so std::thread and std::mutex work). Executables are linked
# statically and need no DLLs next to them; they run under Wine.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QEL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QEL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QEL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QEL_MINGW_TRIPLET}-windres)

# Libraries and headers come from the mingw sysroot only; the host's
# /usr/include never enters the search (Boost and fmt headers are brought in
# one by one, see QelCrossDeps.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${QEL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run under Wine with a prefix of their own inside the build tree, so a
# run never touches ~/.wine and a fresh build directory starts a fresh prefix.
set(QEL_WINE /usr/lib/wine/wine64 CACHE FILEPATH "The wine64 loader that runs the .exe files")

# A build without a type is built without optimisation, and at -O0 GCC 12's
# mingw-w64 port emits its own copy of std::type_info::operator==, which
# clashes with libstdc++'s at link time. So the cross build has a type unless
# one is given.
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type; the cross build needs optimisation to link")
