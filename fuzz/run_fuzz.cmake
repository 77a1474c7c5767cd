# cmake -DFUZZER=<exe> -DSEEDS=<dir> -DWORK=<dir> -DARGS=<list> -P run_fuzz.cmake
# Runs a libFuzzer target on a fresh copy of its seeds; crash inputs land in WORK.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
file(GLOB seed_files ${SEEDS}/*)
list(FILTER seed_files EXCLUDE REGEX "/\\.stamp$")
if(NOT seed_files)
  message(FATAL_ERROR "no seeds in ${SEEDS}")
endif()
file(COPY ${seed_files} DESTINATION ${WORK}/corpus)
execute_process(COMMAND ${FUZZER} ${ARGS} -artifact_prefix=${WORK}/ ${WORK}/corpus
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}); the input is in ${WORK}")
endif()
