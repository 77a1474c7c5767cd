# zorvo_trace_catalogue(<target> [<catalogue file>...])
#
# Gives <target> typed trace emitters for its message catalogues and places the
# catalogue sections (.ztrace_luids_<digest>, .ztrace_format_strings,
# .ztrace_decoder) in its file. For each catalogue named <name>, the target's
# sources include "ztrace_<name>.h". All catalogues of a target go in one call:
# the file holds one stream of texts.
#
# A static library gets its emitters only; its catalogues' sections go into
# each program or shared library that links it, with that file's own, so that
# they join its one stream. Such a target calls zorvo_trace_catalogue() too,
# without files if it has no catalogue of its own; the end of the configure
# step names any that does not.
#
# ZORVO_TRACE_GEN names the generator (set by the zorvo package or the source tree).
if(NOT Python3_EXECUTABLE)
  find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)
endif()

function(zorvo_trace_catalogue target)
  get_target_property(type ${target} TYPE)
  if(NOT ARGN AND type STREQUAL "STATIC_LIBRARY")
    message(FATAL_ERROR "zorvo_trace_catalogue(${target}): no catalogue file given")
  endif()
  get_target_property(done ${target} ZORVO_TRACE_SECTIONS)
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
  if(type STREQUAL "STATIC_LIBRARY")
    add_custom_command(
      OUTPUT ${headers}
      COMMAND ${Python3_EXECUTABLE} ${ZORVO_TRACE_GEN} --long-bits ${long_bits} --header-dir ${dir}/include ${files}
      DEPENDS ${files} ${ZORVO_TRACE_GEN}
      COMMENT "Generating trace emitters of ${target}"
      VERBATIM)
    target_sources(${target} PRIVATE ${headers})
    target_include_directories(${target} PRIVATE ${dir}/include)
    set_property(TARGET ${target} PROPERTY ZORVO_TRACE_STATIC_CATALOGUES "${files}")
    set_property(TARGET ${target} PROPERTY ZORVO_TRACE_SECTIONS static)
  else()
    # Catalogues of the static libraries it links, found once every target is known.
    set(linked "$<TARGET_PROPERTY:${target},ZORVO_TRACE_LINKED_CATALOGUES>")
    add_custom_command(
      OUTPUT ${dir}/sections.c ${headers}
      COMMAND ${Python3_EXECUTABLE} ${ZORVO_TRACE_GEN} --long-bits ${long_bits}
              --header-dir ${dir}/include --sections ${dir}/sections.c ${files}
              "$<$<BOOL:${linked}>:--linked;${linked}>"
      DEPENDS ${files} ${linked} ${ZORVO_TRACE_GEN}
      COMMENT "Generating trace emitters of ${target}"
      COMMAND_EXPAND_LISTS
      VERBATIM)
    get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
    if(NOT "C" IN_LIST languages)
      set_source_files_properties(${dir}/sections.c PROPERTIES LANGUAGE CXX)
    endif()
    target_sources(${target} PRIVATE ${dir}/sections.c ${headers})
    target_include_directories(${target} PRIVATE ${dir}/include)
    set_property(TARGET ${target} PROPERTY ZORVO_TRACE_SECTIONS file)
  endif()
  set_property(TARGET ${target} PROPERTY ZORVO_TRACE_CATALOGUES "${files}")
  get_property(deferred GLOBAL PROPERTY ZORVO_TRACE_LINK_CHECK)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY ZORVO_TRACE_LINK_CHECK TRUE)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _zorvo_trace_link_check)
  endif()
endfunction()

# The catalogue files of the static libraries that `target` links, directly or
# through other static libraries.
function(_zorvo_trace_static_catalogues target out)
  set(files)
  set(seen)
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(ilibs ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l IN LISTS libs ilibs)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(NOT TARGET "${l}" OR "${l}" IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${l})
      get_target_property(real ${l} ALIASED_TARGET)
      if(real)
        set(l ${real})
      endif()
      get_target_property(type ${l} TYPE)
      if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
        get_target_property(cats ${l} ZORVO_TRACE_STATIC_CATALOGUES)
        if(cats)
          list(APPEND files ${cats})
        endif()
        list(APPEND queue ${l})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES files)
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

function(_zorvo_trace_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _zorvo_trace_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# At the end of the configure step: every program and shared library that links
# a static library with catalogues carries their sections.
function(_zorvo_trace_link_check)
  _zorvo_trace_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    _zorvo_trace_static_catalogues(${t} cats)
    if(NOT cats)
      continue()
    endif()
    get_target_property(sections ${t} ZORVO_TRACE_SECTIONS)
    if(NOT sections STREQUAL "file")
      message(FATAL_ERROR "${t} links static libraries with trace catalogues (${cats}); "
                          "call zorvo_trace_catalogue(${t}) so that their sections go into its file")
    endif()
    set_property(TARGET ${t} PROPERTY ZORVO_TRACE_LINKED_CATALOGUES "${cats}")
  endforeach()
endfunction()
