# Installs the build into a fresh prefix, runs the installed program's --version from
# another folder, then moves the whole prefix and runs it again: the program must find
# the installed libraries by its own place, with no help from the environment.
#   cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch folder> -P install_test.cmake
cmake_minimum_required(VERSION 3.25)

function(check_version prefix)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=VARNIX_LIBDIR --unset=LD_LIBRARY_PATH ${prefix}/bin/varnix --version
    WORKING_DIRECTORY ${WORK_DIR}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${prefix}/bin/varnix --version exited with ${status}:\n${out}\n${err}")
  endif()
  file(GLOB_RECURSE engine LIST_DIRECTORIES false ${prefix}/*libvarnix.so)
  string(REGEX MATCH "engine [^ ]* ?\\(([^)]*)\\)" loaded "${out}")
  set(loaded "${CMAKE_MATCH_1}")
  if(engine STREQUAL "" OR loaded STREQUAL "")
    message(FATAL_ERROR "the installed program did not name the engine it loaded:\n${out}")
  endif()
  file(REAL_PATH "${engine}" engine)
  file(REAL_PATH "${loaded}" loaded)
  if(NOT loaded STREQUAL engine)
    message(FATAL_ERROR "the installed program loaded ${loaded}, not ${engine}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(first ${WORK_DIR}/first)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${first}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${out}\n${err}")
endif()
foreach(library libvarnix.so libquessel.so)
  file(GLOB_RECURSE found ${first}/*${library})
  if(NOT found)
    message(FATAL_ERROR "${library} is not installed under ${first}")
  endif()
endforeach()
check_version(${first})

set(moved ${WORK_DIR}/moved)
file(RENAME ${first} ${moved})
check_version(${moved})
file(REMOVE_RECURSE ${WORK_DIR})
