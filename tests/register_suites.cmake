# Registers the cases of one test program with CTest, a test per test suite: run as
#   cmake -DPROGRAM=<executable> -DNAME=<program name> -DWORKING_DIR=<folder>
#         -DTIMEOUT=<seconds> [-DLABELS=<label>...] -DOUTPUT=<file> -P register_suites.cmake
# after the program is linked. It lists the program's cases and writes to OUTPUT the
# CTest commands that run each suite in a process of its own, named <program>/<suite>
# (a failing case is named in the suite's output). One process per suite rather than per
# case: starting a program and loading the engine costs more than most cases do.
foreach(var PROGRAM NAME WORKING_DIR TIMEOUT OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "register_suites.cmake needs -D${var}=")
  endif()
endforeach()

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIR}"
                TIMEOUT 60
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${errors}${listing}")
endif()

# The listing names a suite on a line of its own ("Suite." or "Prefix/Suite/0.", then
# "  # TypeParam = ..." for a typed suite) and each of its cases on an indented line.
# Disabled suites and cases are left out, as the program itself leaves them out.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "(^|/)DISABLED_")
      list(APPEND suites "${suite}")
    endif()
  endif()
endforeach()

set(script "# Generated from ${PROGRAM}: a test per suite.\n")
foreach(suite IN LISTS suites)
  set(test "${NAME}/${suite}")
  string(APPEND script
    "add_test([==[${test}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
    " TIMEOUT ${TIMEOUT}")
  if(LABELS)
    string(APPEND script " LABELS [==[${LABELS}]==]")
  endif()
  string(APPEND script ")\n")
endforeach()
file(WRITE "${OUTPUT}" "${script}")
