# SPDX-License-Identifier: MIT
# The Debian packages, one per install component that the build has:
# server -> lumotrace-server, client -> lumotrace-client, client-dev ->
# lumotrace-client-dev; `cpack -G DEB` in a build directory. Their
# architecture is the compiler's target, so a build with the armhf toolchain
# file gives the armhf packages; Depends is computed by dpkg-shlibdeps from
# this machine's libraries, so the version carries its Debian release.
set(lumotrace_default_contact "Lumotrace maintainers <maintainers@lumotrace.example.org>")
set(LUMOTRACE_PACKAGE_CONTACT "${lumotrace_default_contact}" CACHE STRING
    "Maintainer field of the Debian packages")
# Build trees configured before keep the former default, which lintian
# refuses (a host without a domain).
if(LUMOTRACE_PACKAGE_CONTACT STREQUAL "Lumotrace maintainers <lumotrace@localhost>")
    set_property(CACHE LUMOTRACE_PACKAGE_CONTACT PROPERTY VALUE "${lumotrace_default_contact}")
endif()

# Packages built on Debian 12 and on Debian 13 depend on different library
# versions, so they must not share a version: 0.1.0+deb12, 0.1.0+deb13.
set(lumotrace_release_suffix "")
set(lumotrace_release_codename unstable)
if(EXISTS /etc/os-release)
    file(STRINGS /etc/os-release lumotrace_os_release REGEX "^(ID|VERSION_ID|VERSION_CODENAME)=")
    set(lumotrace_os_id "")
    foreach(line IN LISTS lumotrace_os_release)
        string(REGEX REPLACE "^([A-Z_]+)=\"?([^\"]*)\"?$" "\\1;\\2" pair "${line}")
        list(GET pair 0 key)
        list(GET pair 1 value)
        set(lumotrace_os_${key} "${value}")
    endforeach()
    if(lumotrace_os_ID STREQUAL "debian" AND lumotrace_os_VERSION_ID)
        set(lumotrace_release_suffix "+deb${lumotrace_os_VERSION_ID}")
        set(lumotrace_release_codename "${lumotrace_os_VERSION_CODENAME}")
    endif()
endif()
set(LUMOTRACE_PACKAGE_VERSION "${PROJECT_VERSION}${lumotrace_release_suffix}" CACHE STRING
    "Version of the Debian packages (the project's, with the build system's Debian release)")
set(LUMOTRACE_PACKAGE_DISTRIBUTION "${lumotrace_release_codename}" CACHE STRING
    "Distribution of the Debian changelog's entry")

# Which components exist is known only once every directory has added its
# install rules, and CPack takes its settings from the scope that includes
# it: all of the rest runs at the end of the top directory.
function(lumotrace_packages)
    # The Debian changelog of every package, in the format of a native package.
    execute_process(COMMAND date -u -R -d "${LUMOTRACE_RELEASE_DATE}"
        OUTPUT_VARIABLE LUMOTRACE_PACKAGE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(lumotrace_changelog "${CMAKE_BINARY_DIR}/debian/changelog")
    configure_file("${PROJECT_SOURCE_DIR}/deploy/debian/changelog.in" "${lumotrace_changelog}" @ONLY)
    execute_process(COMMAND sh -c "gzip -9n < \"$0\" > \"$0.gz\"" "${lumotrace_changelog}"
        COMMAND_ERROR_IS_FATAL ANY)

    set(CPACK_GENERATOR DEB)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_PACKAGE_NAME lumotrace)
    set(CPACK_PACKAGE_VERSION "${LUMOTRACE_PACKAGE_VERSION}")
    set(CPACK_PACKAGE_CONTACT "${LUMOTRACE_PACKAGE_CONTACT}")
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_STRIP_FILES ON)

    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SOURCE lumotrace)
    set(CPACK_DEBIAN_PACKAGE_SECTION misc)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

    set(CPACK_DEBIAN_SERVER_PACKAGE_NAME lumotrace-server)
    set(CPACK_DEBIAN_SERVER_DESCRIPTION "virtual keyboard fed through a local socket
lumotrace_server listens on a Unix-domain sequenced-packet socket and gives
every client connection a uinput virtual keyboard of its own, on which it types
the Linux key codes of each JSON key message it receives. The package runs it
as a systemd service whose socket only members of the group lumotrace can use.")
    # The maintainer scripts use systemd-sysusers and udevadm when present.
    set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "systemd, udev")
    set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
        ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
        ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
        ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)

    set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME lumotrace-client)
    set(CPACK_DEBIAN_CLIENT_DESCRIPTION "types text on any keyboard layout through lumotrace_server
lumotrace-type turns a text, or chords such as ctrl+alt+Delete, into the key
messages that make a desktop with the given XKB layout see exactly that text,
dead keys and AltGr levels included, and types them through the socket of
lumotrace_server, paced so that no key is lost.")
    # The keymaps and the Compose tables are read at run time; the desktop's
    # libraries it links (libxkbcommon-x11, libxcb, libwayland-client,
    # libudev) come from dpkg-shlibdeps, and work without a desktop.
    set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "xkb-data, libx11-data")

    set(CPACK_DEBIAN_CLIENT-DEV_PACKAGE_NAME lumotrace-client-dev)
    set(CPACK_DEBIAN_CLIENT-DEV_DESCRIPTION "C++ library for typing text through lumotrace_server
The static library behind lumotrace-type, with its headers, a pkg-config file
and a CMake package: it maps text and chords to key messages for an XKB
keymap and sends them to lumotrace_server with pacing and a final linger.")
    # The static library links libxkbcommon, libevdev, utf8proc and the
    # desktop's libraries (X11 through xcb, Wayland, udev), which its .pc
    # file requires.
    set(CPACK_DEBIAN_CLIENT-DEV_PACKAGE_DEPENDS "libxkbcommon-dev, libevdev-dev, libutf8proc-dev, \
libxkbcommon-x11-dev, libxcb1-dev, libxcb-xinput-dev, libxcb-xkb-dev, libwayland-dev, libudev-dev, xkb-data, \
libx11-data")
    set(CPACK_DEBIAN_CLIENT-DEV_PACKAGE_SECTION libdevel)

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

    get_cmake_property(installed COMPONENTS)
    set(CPACK_COMPONENTS_ALL "")
    foreach(component server client client-dev)
        if(NOT component IN_LIST installed)
            continue()
        endif()
        list(APPEND CPACK_COMPONENTS_ALL ${component})
        string(TOUPPER ${component} upper)
        # Every package has its licence and changelog beside its other
        # documentation.
        set(docdir "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
        install(FILES "${PROJECT_SOURCE_DIR}/deploy/debian/copyright" "${lumotrace_changelog}.gz"
            DESTINATION "${docdir}" COMPONENT ${component})
        # lintian reads the reasons of the tags that are kept.
        set(overrides "${PROJECT_SOURCE_DIR}/deploy/debian/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}.lintian-overrides")
        if(EXISTS "${overrides}")
            install(FILES "${overrides}" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
                RENAME ${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
        endif()
    endforeach()
    include(CPack)
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL lumotrace_packages)
