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
message(STATUS "installed tree works with pkg-config and find_package")
