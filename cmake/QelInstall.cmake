include(CMakePackageConfigHelpers)

install(TARGETS qel_ipc EXPORT qel_ipc_targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Only the public tree: #include <qel/ipc/brain/client.hpp>.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qel
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.hpp")

install(EXPORT qel_ipc_targets
    NAMESPACE qel::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_ipc)

configure_package_config_file(cmake/qel_ipcConfig.cmake.in
    ${PROJECT_BINARY_DIR}/qel_ipcConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_ipc)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qel_ipcConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/qel_ipcConfig.cmake
    ${PROJECT_BINARY_DIR}/qel_ipcConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_ipc)
