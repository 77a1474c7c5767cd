# zorvo_stamp(<target> [PROCTAG <ZPROC_name> [UNLISTED]] [COMMENT <text>])
#
# Stamps the file of <target> (an executable, a shared library or a module)
# each time it is linked: its ELF section .zorvo.buildinfo gets the build text
# (record type 1: source revision, user, host, pid, time, the comment) and,
# with PROCTAG, the process tag name (record type 3). The source revision is
# the git commit of the target's source directory (40 zeros outside git);
# SOURCE_DATE_EPOCH in the build's environment makes the build text
# reproducible. May be called from any directory, once per target.
#
# The tag name must be one that the library's process tables hold (or
# ZPROC_TEST, ZPROC_UNKNOWN): a process stamped with any other name resolves
# its own tag to ZPROC_NONE and fails every check of its identity. UNLISTED
# takes the name as it is, for tests of what an unknown stamp does.
#
# ZORVO_STAMP_TOOL names the stamping tool and ZORVO_PROCESS_CATALOGUE the
# process catalogue the library was built from (both set by the zorvo package
# or the source tree); the file is stamped with CMAKE_OBJCOPY.
if(NOT Python3_EXECUTABLE)
  find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)
endif()

function(_zorvo_shell_quote out text)
  string(REPLACE "'" "'\\''" text "${text}")
  set(${out} "'${text}'" PARENT_SCOPE)
endfunction()

# The tag names that the library resolves in a stamp: those of its process
# catalogue (every one of them is in at least one table) and the fixed names.
function(_zorvo_stamp_tag_names out)
  get_property(names GLOBAL PROPERTY ZORVO_STAMP_TAG_NAMES)
  if(NOT names)
    if(NOT EXISTS "${ZORVO_PROCESS_CATALOGUE}")
      message(FATAL_ERROR "zorvo_stamp: no process catalogue (ZORVO_PROCESS_CATALOGUE) to check tag names against")
    endif()
    file(STRINGS "${ZORVO_PROCESS_CATALOGUE}" rows REGEX "^[0-9]+\tZPROC_")
    set(names ZPROC_TEST ZPROC_UNKNOWN)
    foreach(row IN LISTS rows)
      string(REGEX REPLACE "^[0-9]+\t(ZPROC_[A-Z0-9_]+).*" "\\1" name "${row}")
      list(APPEND names ${name})
    endforeach()
    set_property(GLOBAL PROPERTY ZORVO_STAMP_TAG_NAMES ${names})
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(zorvo_stamp target)
  cmake_parse_arguments(S "UNLISTED" "PROCTAG;COMMENT" "" ${ARGN})
  if(S_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zorvo_stamp(${target}): unexpected arguments ${S_UNPARSED_ARGUMENTS}")
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    message(FATAL_ERROR "zorvo_stamp(${target}): only executables and shared libraries carry a stamp, not a ${type}")
  endif()
  get_target_property(done ${target} ZORVO_STAMPED)
  if(done)
    message(FATAL_ERROR "zorvo_stamp(${target}): stamped twice")
  endif()
  if(DEFINED S_PROCTAG)
    string(LENGTH "${S_PROCTAG}" n)
    if(NOT S_PROCTAG MATCHES "^ZPROC_[A-Z][A-Z0-9_]*$" OR n GREATER 63)
      message(FATAL_ERROR "zorvo_stamp(${target}): '${S_PROCTAG}' is not a process tag name (ZPROC_ and an upper-case identifier, at most 63 characters)")
    endif()
    _zorvo_stamp_tag_names(known)
    if(NOT S_UNLISTED AND NOT S_PROCTAG IN_LIST known)
      message(FATAL_ERROR "zorvo_stamp(${target}): no process table of the library holds ${S_PROCTAG}, "
        "so the process would not know its own tag (zorvo_proctag_self() answers ZPROC_NONE and "
        "zorvo_proc_check_dup() ends it). A new process of the system gets its tag from a row of its own "
        "in data/processes.tsv and a line in the tables of the families it runs on (data/proctables/), "
        "followed by a rebuild and install of the library. Until then, stamp it with PROCTAG ZPROC_TEST.")
    endif()
  elseif(S_UNLISTED)
    message(FATAL_ERROR "zorvo_stamp(${target}): UNLISTED without PROCTAG")
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "zorvo_stamp(${target}): no objcopy (CMAKE_OBJCOPY) to stamp with")
  endif()

  get_target_property(source_dir ${target} SOURCE_DIR)
  set(words ${Python3_EXECUTABLE} ${ZORVO_STAMP_TOOL} link --objcopy ${CMAKE_OBJCOPY} --source-dir ${source_dir})
  if(DEFINED S_PROCTAG)
    list(APPEND words --proctag ${S_PROCTAG})
  endif()
  if(DEFINED S_COMMENT)
    list(APPEND words --comment "${S_COMMENT}")
  endif()
  list(APPEND words --)
  set(launcher "")
  foreach(w IN LISTS words)
    _zorvo_shell_quote(q "${w}")
    string(APPEND launcher "${q} ")
  endforeach()
  # The tool runs the link command (and any launcher the target had) and then
  # stamps what it wrote.
  get_target_property(old ${target} RULE_LAUNCH_LINK)
  if(old)
    string(APPEND launcher "${old}")
  endif()
  set_target_properties(${target} PROPERTIES RULE_LAUNCH_LINK "${launcher}" ZORVO_STAMPED TRUE)
  if(NOT DEFINED S_PROCTAG)
    set(S_PROCTAG "-")
  endif()
  set_property(GLOBAL APPEND PROPERTY ZORVO_STAMPED_FILES "$<TARGET_FILE:${target}>\t${S_PROCTAG}\n")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ZORVO_STAMP_TOOL})
endfunction()

# zorvo_stamp_list(<file>): writes the stamped files, each with the tag name it
# carries ("-" for none), one per line, tab-separated.
function(zorvo_stamp_list file)
  get_property(lines GLOBAL PROPERTY ZORVO_STAMPED_FILES)
  string(REPLACE ";" "" lines "${lines}")
  file(GENERATE OUTPUT ${file} CONTENT "${lines}")
endfunction()

# zorvo_stamp_remaining(<directory>): stamps every executable and shared library
# made in <directory> and below that has no stamp yet, executables as
# ZPROC_TEST and libraries as ZPROC_UNKNOWN.
function(zorvo_stamp_remaining dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(done ${t} ZORVO_STAMPED)
    if(done)
      continue()
    elseif(type STREQUAL "EXECUTABLE")
      zorvo_stamp(${t} PROCTAG ZPROC_TEST)
    elseif(type MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY)$")
      zorvo_stamp(${t} PROCTAG ZPROC_UNKNOWN)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s IN LISTS subdirs)
    zorvo_stamp_remaining(${s})
  endforeach()
endfunction()
