# ZORVO_SANITIZE: a -fsanitize= list for the whole build ("address,undefined", "thread").
set(ZORVO_SANITIZE "" CACHE STRING "Sanitizers to build with (-fsanitize= list)")
if(ZORVO_SANITIZE)
  add_compile_options(-fsanitize=${ZORVO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZORVO_SANITIZE})
  # The function-type check of callbacks lives in the C++ runtime, which a C
  # program that links a library calling back into it does not have.
  if(ZORVO_SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize=function>)
  endif()
  # Shared objects leave the sanitizer runtime to the executable, and keep
  # the start files, whose constructors the sanitizers' may rely on.
  set(ZORVO_NO_UNDEFINED "")
  set(ZORVO_NO_START_FILES "")
else()
  set(ZORVO_NO_UNDEFINED "-Wl,--no-undefined")
  set(ZORVO_NO_START_FILES "-nostartfiles")
endif()

# zorvo_shared_library(<target> <soversion> <version script>): a shared object that
# exports only what its version script lists, and refuses undefined symbols.
# It is linked as C is: no C++ runtime comes with it into the C processes that
# load it (a use of one is an undefined symbol, which the link refuses), and
# the compiler's helpers come from libgcc.a instead of libgcc_s. Relative
# relocations are packed (DT_RELR): a few words in place of one entry each.
# Code and read-only data share one mapping (as on 32-bit ARM by default):
# every process maps each library with two mappings, not four, and takes
# fewer page faults starting. The libraries have no static constructors or
# destructors, so they are linked without the compiler's start files, whose
# self-pointer (__dso_handle, relocated at load) and frame registration would
# dirty a page of each library in every process (src/dso_handle.cpp stands in
# for the self-pointer).
function(zorvo_shared_library target soversion script)
  set_target_properties(${target} PROPERTIES
    VERSION ${soversion}.0.0 SOVERSION ${soversion}
    LINK_DEPENDS ${script}
    LINKER_LANGUAGE C)
  target_link_options(${target} PRIVATE -Wl,--version-script=${script} ${ZORVO_NO_UNDEFINED} -Wl,-z,relro,-z,now
    -Wl,-z,pack-relative-relocs -Wl,-z,noseparate-code ${ZORVO_NO_START_FILES})
  target_link_libraries(${target} PRIVATE zorvo_warnings)
  if(ZORVO_NO_START_FILES)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/dso_handle.cpp)
  endif()
endfunction()
