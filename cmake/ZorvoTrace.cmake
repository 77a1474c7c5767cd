# zorvo_trace_catalogue(<target> <catalogue file>...)
#
# Gives <target> typed trace emitters for its message catalogues and places the
# catalogue sections (.ztrace_luids_<digest>, .ztrace_format_strings,
# .ztrace_decoder) in its file. For each catalogue named <name>, the target's
# sources include "ztrace_<name>.h". All catalogues of a target go in one call:
# the file holds one stream of texts.
#
# ZORVO_TRACE_GEN names the generator (set by the zorvo package or the source tree).
if(NOT Python3_EXECUTABLE)
  find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)
endif()

function(zorvo_trace_catalogue target)
  if(NOT ARGN)
    message(FATAL_ERROR "zorvo_trace_catalogue(${target}): no catalogue file given")
  endif()
  get_target_property(done ${target} ZORVO_TRACE_CATALOGUES)
  if(done)
    message(FATAL_ERROR "zorvo_trace_catalogue(${target}): called twice; pass every catalogue of the target in one call")
  endif()
  math(EXPR long_bits "${CMAKE_SIZEOF_VOID_P} * 8")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/ztrace/${target})
  set(files)
  set(headers)
  foreach(f IN LISTS ARGN)
    get_filename_component(abs ${f} ABSOLUTE)
    list(APPEND files ${abs})
    file(STRINGS ${abs} line REGEX "^[ \t]*catalogue[ \t]+[0-9]+[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*$" LIMIT_COUNT 1)
    if(NOT line)
      message(FATAL_ERROR "zorvo_trace_catalogue(${target}): ${abs} has no 'catalogue <number> <name>' line")
    endif()
    string(REGEX REPLACE "^[ \t]*catalogue[ \t]+[0-9]+[ \t]+([A-Za-z0-9_]+).*" "\\1" name "${line}")
    list(APPEND headers ${dir}/include/ztrace_${name}.h)
  endforeach()
  add_custom_command(
    OUTPUT ${dir}/sections.c ${headers}
    COMMAND ${Python3_EXECUTABLE} ${ZORVO_TRACE_GEN} --long-bits ${long_bits}
            --header-dir ${dir}/include --sections ${dir}/sections.c ${files}
    DEPENDS ${files} ${ZORVO_TRACE_GEN}
    COMMENT "Generating trace emitters of ${target}"
    VERBATIM)
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if(NOT "C" IN_LIST languages)
    set_source_files_properties(${dir}/sections.c PROPERTIES LANGUAGE CXX)
  endif()
  target_sources(${target} PRIVATE ${dir}/sections.c ${headers})
  target_include_directories(${target} PRIVATE ${dir}/include)
  set_property(TARGET ${target} PROPERTY ZORVO_TRACE_CATALOGUES "${files}")
endfunction()
