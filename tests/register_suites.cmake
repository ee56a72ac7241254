# Registers the cases of one test program with CTest, a suite or a batch of suites a test: run as
#   cmake -DPROGRAM=<executable> -DNAME=<program name> -DWORKING_DIR=<folder>
#         -DTIMEOUT=<seconds> [-DLABELS=<label>...] [-DCOSTS=<file>] -DOUTPUT=<file>
#         -P register_suites.cmake
# after the program is linked. It lists the program's cases and writes to OUTPUT the
# CTest commands that run them, a suite or a batch of suites a process (a failing case is
# named in the output). Never a process per case: starting a program and loading the
# engine costs more than most cases do.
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

# The suites the costs file names (lines "<program>/<suite> <seconds>", the longest
# under the sanitizers) run each in a process of its own, with that COST: CTest starts the
# costliest first, so that on a few processors the longest suites do not begin last and
# leave the other processors idle at the end. The other suites run in batches of up to
# kBatch suites a process, in the listing's order: every process pays the program's
# start (registering its cases, whose tables some suites build, and loading the engine),
# which under the sanitizers costs more than most suites do. A batch is named
# <program>/<first suite>..<last suite>.
set(kBatch 10)
set(costs)
if(DEFINED COSTS AND EXISTS "${COSTS}")
  file(STRINGS "${COSTS}" cost_lines REGEX "^[^#]")
  foreach(line IN LISTS cost_lines)
    if(line MATCHES "^([^ ]+) +([0-9.]+)$")
      list(APPEND costs "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
    endif()
  endforeach()
endif()

set(script "# Generated from ${PROGRAM}: the suites, alone or in batches.\n")
# Appends to `script` a test named <program>/<label> that runs the suites of `filter`.
macro(add_suites_test label filter cost)
  set(test "${NAME}/${label}")
  string(APPEND script
    "add_test([==[${test}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
    " TIMEOUT ${TIMEOUT}")
  if(LABELS)
    string(APPEND script " LABELS [==[${LABELS}]==]")
  endif()
  if(NOT "${cost}" STREQUAL "")
    string(APPEND script " COST ${cost}")
  endif()
  string(APPEND script ")\n")
endmacro()

set(batch)
macro(flush_batch)
  list(LENGTH batch count)
  if(count GREATER 0)
    list(GET batch 0 first)
    list(GET batch -1 last)
    set(label "${first}")
    if(count GREATER 1)
      set(label "${first}..${last}")
    endif()
    list(TRANSFORM batch APPEND ".*")
    list(JOIN batch ":" filter)
    add_suites_test("${label}" "${filter}" "")
    set(batch)
  endif()
endmacro()

foreach(suite IN LISTS suites)
  list(FIND costs "${NAME}/${suite}" at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET costs ${at} cost)
    add_suites_test("${suite}" "${suite}.*" "${cost}")
  else()
    list(APPEND batch "${suite}")
    list(LENGTH batch count)
    if(count EQUAL kBatch)
      flush_batch()
    endif()
  endif()
endforeach()
flush_batch()
file(WRITE "${OUTPUT}" "${script}")
