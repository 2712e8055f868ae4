# SPDX-License-Identifier: MIT
# Install-time step: writes the systemd unit for the prefix being installed
# to and installs it. Expects unit_source, unit_output_dir, bindir, docdir and
# unitdir; CMAKE_INSTALL_PREFIX and DESTDIR are those of the install.
function(lumotrace_absolute out dir)
    if(IS_ABSOLUTE "${dir}")
        set(${out} "${dir}" PARENT_SCOPE)
    else()
        set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
    endif()
endfunction()

lumotrace_absolute(LUMOTRACE_BINDIR "${bindir}")
lumotrace_absolute(LUMOTRACE_DOCDIR "${docdir}")
lumotrace_absolute(unit_destination "${unitdir}")
# One file per destination, so that installs to other prefixes running at
# the same time (tests, cpack) do not overwrite it in between.
string(MD5 destination_key "$ENV{DESTDIR}|${unit_destination}")
set(unit_file "${unit_output_dir}/${destination_key}/lumotrace.service")
configure_file("${unit_source}" "${unit_file}" @ONLY)
file(INSTALL DESTINATION "${unit_destination}" TYPE FILE FILES "${unit_file}")
file(REMOVE_RECURSE "${unit_output_dir}/${destination_key}")
