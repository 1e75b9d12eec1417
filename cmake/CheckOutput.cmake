# Golden-output check, run as a CMake script so that it needs no shell:
#
#   cmake -DPROGRAM=<program> [-DARGS=<a;b;...>] [-DEXPECTED_OUTPUT=<file>]
#         [-DEXPECTED_STATUS=<status>] -P CheckOutput.cmake
#
# Runs PROGRAM with the arguments in ARGS (a ;-list; in add_test write the
# separators as $<SEMICOLON>) and fails unless it exits with EXPECTED_STATUS
# (0 when not given) and, when EXPECTED_OUTPUT names a file, its standard
# output equals that file byte for byte. A difference is reported with the
# number of the first line that differs, both versions of it, and the whole
# output. Standard error is shown when the status is wrong.
cmake_minimum_required(VERSION 3.15...3.25)
if(NOT DEFINED PROGRAM)
  message(FATAL_ERROR "CheckOutput.cmake: PROGRAM is not set")
endif()
if(NOT DEFINED EXPECTED_STATUS)
  set(EXPECTED_STATUS 0)
endif()

execute_process(COMMAND "${PROGRAM}" ${ARGS}
  OUTPUT_VARIABLE actual
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status STREQUAL EXPECTED_STATUS)
  message(FATAL_ERROR
    "${PROGRAM} exited with '${status}', expected ${EXPECTED_STATUS}\n${errors}")
endif()
if(NOT DEFINED EXPECTED_OUTPUT)
  return()
endif()

file(READ "${EXPECTED_OUTPUT}" expected)
if(actual STREQUAL expected)
  return()
endif()

# Find the first line that differs. The texts are walked with string(FIND)
# rather than as lists, so that a ";" in the output means nothing special.
set(restExpected "${expected}")
set(restActual "${actual}")
set(line 1)
while(TRUE)
  string(FIND "${restExpected}" "\n" endExpected)
  string(FIND "${restActual}" "\n" endActual)
  string(SUBSTRING "${restExpected}" 0 ${endExpected} lineExpected)
  string(SUBSTRING "${restActual}" 0 ${endActual} lineActual)
  if(NOT endExpected EQUAL endActual OR NOT lineExpected STREQUAL lineActual
     OR endExpected EQUAL -1)
    break()
  endif()
  math(EXPR next "${endExpected} + 1")
  string(SUBSTRING "${restExpected}" ${next} -1 restExpected)
  string(SUBSTRING "${restActual}" ${next} -1 restActual)
  math(EXPR line "${line} + 1")
endwhile()
foreach(side IN ITEMS Expected Actual)
  if(end${side} EQUAL -1)
    if(line${side} STREQUAL "")
      set(line${side} "<end of output>")
    else()
      set(line${side} "${line${side}} <no line feed at the end>")
    endif()
  endif()
endforeach()
message(FATAL_ERROR
  "output of ${PROGRAM} differs from ${EXPECTED_OUTPUT} at line ${line}\n"
  "  expected: ${lineExpected}\n"
  "  actual:   ${lineActual}\n"
  "--- whole output\n${actual}--- end")
