# SPDX-License-Identifier: MIT
# Man pages written in scdoc, built into gzip-compressed roff at build time
# and installed under share/man/manN:
#     lumotrace_add_man_page(SOURCE COMPONENT component)
# SOURCE is NAME.N.scd, relative to the calling directory. The date in the
# page's footer is LUMOTRACE_RELEASE_DATE (or SOURCE_DATE_EPOCH when set),
# and gzip stores no name or time, so that the same sources give the same
# bytes.
include(GNUInstallDirs)
find_program(LUMOTRACE_SCDOC scdoc REQUIRED)
find_program(LUMOTRACE_GZIP gzip REQUIRED)

if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(lumotrace_man_epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
    execute_process(COMMAND date -u -d "${LUMOTRACE_RELEASE_DATE}" +%s
        OUTPUT_VARIABLE lumotrace_man_epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()

function(lumotrace_add_man_page source)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
    if(NOT arg_COMPONENT)
        message(FATAL_ERROR "lumotrace_add_man_page(${source}): no COMPONENT")
    endif()
    get_filename_component(page "${source}" NAME_WLE)
    if(NOT page MATCHES "\\.([1-9])$")
        message(FATAL_ERROR "lumotrace_add_man_page(${source}): not NAME.N.scd")
    endif()
    set(section ${CMAKE_MATCH_1})
    get_filename_component(input "${source}" ABSOLUTE)
    set(output "${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz")

    add_custom_command(OUTPUT "${output}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/man"
        COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${lumotrace_man_epoch}
            sh -c "\"$0\" < \"$1\" > \"$3.roff\" && \"$2\" -9n < \"$3.roff\" > \"$3.part\" && mv \"$3.part\" \"$3\""
                "${LUMOTRACE_SCDOC}" "${input}" "${LUMOTRACE_GZIP}" "${output}"
        DEPENDS "${input}"
        COMMENT "Man page ${page}"
        VERBATIM)
    add_custom_target(man_${page} ALL DEPENDS "${output}")
    install(FILES "${output}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}" COMPONENT ${arg_COMPONENT})
endfunction()
