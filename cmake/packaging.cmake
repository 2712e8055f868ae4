# The Debian package of the server: `cpack -G DEB` in a build directory. Its
# architecture is the compiler's target, so a build with the armhf toolchain
# file gives the armhf package; Depends is computed by dpkg-shlibdeps.
set(LUMOTRACE_PACKAGE_CONTACT "Lumotrace maintainers <lumotrace@localhost>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumotrace-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${LUMOTRACE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "virtual keyboard fed through a local socket")
set(CPACK_PACKAGE_DESCRIPTION
    "lumotrace_server listens on a Unix-domain sequenced-packet socket and gives
every client connection a uinput virtual keyboard of its own, on which it types
the Linux key codes of each JSON key message it receives. The package runs it
as a systemd service whose socket only members of the group lumotrace can use.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts use systemd-sysusers and udevadm when present.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, udev")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The Debian architecture of the compiler's target, not of this machine.
# Without dpkg-architecture, cpack falls back to this machine's.
find_program(LUMOTRACE_DPKG_ARCHITECTURE dpkg-architecture)
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE AND LUMOTRACE_DPKG_ARCHITECTURE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
        OUTPUT_VARIABLE lumotrace_target_triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${LUMOTRACE_DPKG_ARCHITECTURE} -qDEB_HOST_ARCH -t ${lumotrace_target_triplet}
        OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
endif()
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE AND CMAKE_CROSSCOMPILING)
    message(WARNING "No Debian architecture for the target; set CPACK_DEBIAN_PACKAGE_ARCHITECTURE "
                    "before building a package")
endif()

# dpkg-shlibdeps reads the architecture from the environment, and defaults
# to this machine's; cpack loads this file before it runs the tool.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/lumotrace_cpack_project.cmake")
    file(WRITE "${CPACK_PROJECT_CONFIG_FILE}"
        "set(ENV{DEB_HOST_ARCH} \"${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}\")\n")
endif()

include(CPack)
