# kelvane_embed(TARGET <target> FUNCTION <ns::name> ROOT <dir> [GLOBS <pattern>...])
# Embeds every file under ROOT matching GLOBS (default: all) into TARGET; the function
# `const kelvane::EmbedFS& ns::name()` returns them, named by their path below ROOT.
function(kelvane_embed)
  cmake_parse_arguments(E "" "TARGET;FUNCTION;ROOT" "GLOBS" ${ARGN})
  if(NOT E_GLOBS)
    set(E_GLOBS "*")
  endif()
  set(patterns)
  foreach(g ${E_GLOBS})
    list(APPEND patterns "${E_ROOT}/${g}")
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${patterns})
  list(SORT files)
  string(MAKE_C_IDENTIFIER "${E_FUNCTION}" id)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${id}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND embedgen "${E_FUNCTION}" "${E_ROOT}" "${out}" ${files}
    DEPENDS embedgen ${files}
    COMMENT "Embedding ${E_ROOT}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE "${out}")
endfunction()
