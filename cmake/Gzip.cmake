# vorby_gzip(<input> <output.gz>): a build-time rule that compresses input the
# way Debian wants its manual pages and changelogs: gzip -9n, without the name
# and time stamp, so the same input always gives the same bytes.
find_program(VORBY_GZIP gzip REQUIRED)

function(vorby_gzip input output)
  string(REGEX REPLACE "\\.gz$" "" plain "${output}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -E copy "${input}" "${plain}"
    COMMAND ${VORBY_GZIP} -9nf "${plain}"
    DEPENDS "${input}"
    COMMENT "Compressing ${output}"
    VERBATIM)
endfunction()
