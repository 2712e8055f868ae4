# SPDX-License-Identifier: MIT
# The library for programs that type through the server: the static
# library, its headers, a pkg-config file and a CMake package, all in the
# client-dev component.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(lumotrace_client_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/lumotrace_client)

install(TARGETS lumotrace_client EXPORT lumotrace_client_targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client-dev)
install(DIRECTORY include/lumotrace DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT client-dev)
install(EXPORT lumotrace_client_targets NAMESPACE lumotrace:: FILE lumotrace_client_targets.cmake
    DESTINATION ${lumotrace_client_cmake_dir} COMPONENT client-dev)

configure_package_config_file(lumotrace_clientConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/lumotrace_clientConfig.cmake
    INSTALL_DESTINATION ${lumotrace_client_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/lumotrace_clientConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/lumotrace_clientConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/lumotrace_clientConfigVersion.cmake
    DESTINATION ${lumotrace_client_cmake_dir} COMPONENT client-dev)

# The library is static only, so a program that links it always needs the
# libraries it uses: they are plain requirements, not private ones.
# The prefix is found from the file's own place, since a package installs
# below another prefix than the build was configured for.
file(RELATIVE_PATH lumotrace_client_pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" lumotrace_client_pc_to_prefix "${lumotrace_client_pc_to_prefix}")
configure_file(lumotrace-client.pc.in ${CMAKE_CURRENT_BINARY_DIR}/lumotrace-client.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lumotrace-client.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT client-dev)
