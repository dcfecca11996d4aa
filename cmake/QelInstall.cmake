include(CMakePackageConfigHelpers)

# The static library always; the shared one, with its SOVERSION link, where
# it is built. An installed qel::qel_ipc is the shared library where there is
# one (qel_ipcConfig.cmake), qel::qel_ipc_static the static one.
set(QEL_IPC_INSTALLED_TARGETS qel_ipc)
if(TARGET qel_ipc_shared)
    list(APPEND QEL_IPC_INSTALLED_TARGETS qel_ipc_shared)
endif()
install(TARGETS ${QEL_IPC_INSTALLED_TARGETS} EXPORT qel_ipc_targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Only the public tree: #include <qel/ipc/brain/client.hpp>.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qel
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.hpp")
get_target_property(QEL_IPC_VERSION_HEADER qel_ipc QEL_VERSION_HEADER)
install(FILES ${QEL_IPC_VERSION_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel/ipc)

install(EXPORT qel_ipc_targets
    NAMESPACE qel::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_ipc)

configure_package_config_file(cmake/qel_ipcConfig.cmake.in
    ${PROJECT_BINARY_DIR}/qel_ipcConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_ipc)
# 0.1 satisfies a request for 0.0.5 or 0.1, not one for 0.2 or 1.0.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qel_ipcConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/qel_ipcConfig.cmake
    ${PROJECT_BINARY_DIR}/qel_ipcConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_ipc)

# pkg-config, for projects that do not use CMake.
#
# -L/-l flags for an imported library, or nothing for a header-only one (the
# cross build's Boost.JSON and fmt). Directories the compiler searches anyway
# are left out.
function(qel_pc_link_flags target out)
    get_target_property(type ${target} TYPE)
    set(flags "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(location ${target} LOCATION)
        get_filename_component(dir ${location} DIRECTORY)
        get_filename_component(file ${location} NAME)
        string(REGEX REPLACE "^lib([^.]+)\\..*$" "\\1" name ${file})
        if(NOT dir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
            string(APPEND flags " -L${dir}")
        endif()
        string(APPEND flags " -l${name}")
    endif()
    set(${out} "${flags}" PARENT_SCOPE)
endfunction()

# Compile flags that a dependency's public headers need: include directories
# outside the compiler's own, and definitions. A directory inside this build
# (the cross build's links to the host's headers) means nothing to a user.
function(qel_pc_compile_flags target out)
    set(flags "")
    get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
    foreach(dir IN LISTS dirs)
        cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${dir}" NORMALIZE in_build_tree)
        if(dir AND NOT in_build_tree AND NOT dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
            string(APPEND flags " -I${dir}")
        endif()
    endforeach()
    get_target_property(definitions ${target} INTERFACE_COMPILE_DEFINITIONS)
    foreach(definition IN LISTS definitions)
        if(definition)
            string(APPEND flags " -D${definition}")
        endif()
    endforeach()
    set(${out} "${flags}" PARENT_SCOPE)
endfunction()

# Boost.JSON is part of the public headers (the JSON value), so its flags go
# to every user. fmt is used inside the library only: a shared library brings
# it along itself, a static one needs it on the user's link line too.
qel_pc_compile_flags(Boost::json QEL_PC_BOOST_CFLAGS)
qel_pc_link_flags(Boost::json QEL_PC_BOOST_LIBS)
qel_pc_link_flags(fmt::fmt QEL_PC_FMT_LIBS)
set(QEL_PC_LIBS "-lqel_ipc${QEL_PC_BOOST_LIBS}")
set(QEL_PC_LIBS_PRIVATE "")
# -lqel_ipc finds the shared library where one is installed (and
# `pkg-config --static` adds fmt for the static one), the static one where it
# is alone.
if(TARGET qel_ipc_shared)
    string(APPEND QEL_PC_LIBS_PRIVATE "${QEL_PC_FMT_LIBS}")
else()
    string(APPEND QEL_PC_LIBS "${QEL_PC_FMT_LIBS}")
endif()
if(CMAKE_USE_PTHREADS_INIT)
    string(APPEND QEL_PC_LIBS " -pthread")
endif()
# The prefix is found from the .pc file's own place, so an install moved
# with --prefix or DESTDIR still points at itself.
file(RELATIVE_PATH QEL_PC_PREFIX_FROM_PCFILEDIR
    ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QEL_PC_PREFIX_FROM_PCFILEDIR "${QEL_PC_PREFIX_FROM_PCFILEDIR}")
foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
        set(QEL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
        set(QEL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()
configure_file(cmake/qel-ipc.pc.in ${PROJECT_BINARY_DIR}/qel-ipc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qel-ipc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
