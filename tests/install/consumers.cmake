# Installs the build into a fresh prefix and builds two consumers against it.
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(f lib/libzorvo.so.1 lib/libztrace.so.1 lib/libztalloc.so.1 lib/libzerrlog.so.1 lib/libztime.so.1 lib/libzchassis.so.1
          lib/libzbuildinfo.so.1 include/zorvo/buildinfo.h share/zorvo/zorvo-stamp.py
          lib/libzevloop.so.1 lib/libzunwindsim.so.1 include/zorvo/evloop.h include/zorvo/signal.h
          include/zorvo/ztrace.h include/zorvo/hwprop.h include/zorvo/location.h include/zorvo/chassis_attrs.h lib/pkgconfig/zorvo.pc
          lib/cmake/zorvo/zorvoConfig.cmake bin/ztrace-decode bin/ztrace-level bin/zorvo-info share/zorvo/ztrace-gen.py)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# The generated header of the I2C layouts' objects sits beside the others.
foreach(f include/zorvo/i2c.h include/zorvo/i2c_tables.h)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# The installed tool finds the installed libraries by itself.
run(${CMAKE_COMMAND} -E env --unset=ZORVO_CHASSIS_DIR --unset=LD_LIBRARY_PATH ${prefix}/bin/zorvo-info)
if(NOT last_output MATCHES "platform family: +0 tavel")
  message(FATAL_ERROR "installed zorvo-info:\n${last_output}")
endif()
# The sample chassis are installed, and the installed tool reads them.
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ZORVO_CHASSIS_DIR=${prefix}/share/zorvo/chassis/venholt
    ${prefix}/bin/zorvo-info)
if(NOT last_output MATCHES "platform family: +16 venholt")
  message(FATAL_ERROR "installed zorvo-info on the installed venholt chassis:\n${last_output}")
endif()
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(pkg-config --cflags --libs zorvo)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} -std=c11 -Wall -Werror ${SOURCE}/examples/installed/plain.c ${flags} -o ${WORK}/plain)
run(${WORK}/plain)

# No C++ runtime in a C process: neither among the objects it loads at start,
# nor after it used the allocator, its build stamp and an event loop.
run(${CC} -std=c11 -Wall -Werror ${CMAKE_CURRENT_LIST_DIR}/no_cxx_runtime.c ${flags} -o ${WORK}/no_cxx_runtime)
run(ldd ${WORK}/no_cxx_runtime)
if(last_output MATCHES "libstdc\\+\\+|libgcc_s")
  message(FATAL_ERROR "a C program on the installed library loads the C++ runtime:\n${last_output}")
endif()
if(NOT last_output MATCHES "libzorvo\\.so\\.1 => ${prefix}/lib/")
  message(FATAL_ERROR "ldd does not show the installed libzorvo:\n${last_output}")
endif()
run(${WORK}/no_cxx_runtime)

# find_package, with a catalogue of the consumer's own
run(${CMAKE_COMMAND} -S ${SOURCE}/examples/installed -B ${WORK}/consumer -G Ninja -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK}/consumer)
set(ENV{ZTRACE_FILE} ${WORK}/consumer.ztr)
run(${WORK}/consumer/consumer)
run(${prefix}/bin/ztrace-decode --json ${WORK}/consumer.ztr)
if(NOT last_output MATCHES "\"text\":\"hello from [^\"]*consumer, pid [0-9]+\"")
  message(FATAL_ERROR "the consumer's message did not decode:\n${last_output}")
endif()
# zorvo_stamp() stamped the consumer.
file(STRINGS ${WORK}/consumer/consumer stamp REGEX "^(pkg_uid: |comment: example consumer|ZPROC_TEST)")
list(LENGTH stamp n)
if(NOT n EQUAL 3)
  message(FATAL_ERROR "the consumer carries no build stamp: ${stamp}")
endif()

# The stamping tool is a variable of the pkg-config module, and stamps by hand.
run(pkg-config --variable=zorvo_stamp zorvo)
string(STRIP "${last_output}" stamp_tool)
run(${stamp_tool} records --proctag ZPROC_TEST --out ${WORK}/plain.buildinfo)
run(objcopy --add-section .zorvo.buildinfo=${WORK}/plain.buildinfo ${WORK}/plain)
file(STRINGS ${WORK}/plain stamp REGEX "^ZPROC_TEST$")
if(NOT stamp)
  message(FATAL_ERROR "the pkg-config module's stamping tool did not stamp")
endif()

# A tag that no process table holds is refused when the project is configured,
# saying how a new process gets its tag; UNLISTED takes it as it is.
foreach(how IN ITEMS refused UNLISTED)
  set(dir ${WORK}/newtag_${how})
  set(extra "")
  if(how STREQUAL "UNLISTED")
    set(extra UNLISTED)
  endif()
  file(WRITE ${dir}/src/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(newtag LANGUAGES C)
find_package(zorvo 1 REQUIRED)
add_executable(mydaemon ${SOURCE}/examples/installed/plain.c)
target_link_libraries(mydaemon PRIVATE zorvo::zorvo)
zorvo_stamp(mydaemon PROCTAG ZPROC_MYDAEMON ${extra})
")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${dir}/src -B ${dir}/build -G Ninja -DCMAKE_PREFIX_PATH=${prefix}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " err "${err}")  # CMake wraps its messages
  if(how STREQUAL "refused")
    if(rc EQUAL 0 OR NOT err MATCHES "no process table of the library holds ZPROC_MYDAEMON"
       OR NOT err MATCHES "data/processes.tsv" OR NOT err MATCHES "ZPROC_TEST")
      message(FATAL_ERROR "an unknown tag was not refused (${rc}):\n${out}\n${err}")
    endif()
  elseif(NOT rc EQUAL 0)
    message(FATAL_ERROR "UNLISTED did not take the tag (${rc}):\n${out}\n${err}")
  endif()
endforeach()
message(STATUS "installed tree works with pkg-config and find_package")
