# Runs PROGRAM with the arguments in ARGS (a ;-list) and fails unless it
# exits with EXPECTED_STATUS (default 0) and its standard output equals the
# file EXPECTED_OUTPUT byte for byte (when given).
#   cmake -DPROGRAM=... -DARGS=... -DEXPECTED_OUTPUT=... -P CheckOutput.cmake
if(NOT DEFINED EXPECTED_STATUS)
  set(EXPECTED_STATUS 0)
endif()
execute_process(COMMAND "${PROGRAM}" ${ARGS}
  OUTPUT_VARIABLE actual
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status STREQUAL EXPECTED_STATUS)
  message(FATAL_ERROR "${PROGRAM} exited with '${status}', expected ${EXPECTED_STATUS}\n${errors}")
endif()
if(DEFINED EXPECTED_OUTPUT)
  file(READ "${EXPECTED_OUTPUT}" expected)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "output of ${PROGRAM} differs from ${EXPECTED_OUTPUT}\n"
      "--- expected\n${expected}--- actual\n${actual}")
  endif()
endif()
