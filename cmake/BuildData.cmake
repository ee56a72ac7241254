# Build data embedded in each library's version record: release text, build path,
# identifiers, platform tag and the build time. The time is that of the sources, not of
# the build: SOURCE_DATE_EPOCH when it is set, else the commit time of the checkout,
# else the modification time of the top CMakeLists.txt. Configuring again with the same
# sources and settings therefore yields the same data, and the generated source that
# holds the records (VARNIX_VERSION_SOURCE) is rewritten only when its text changes:
# one small object, recompiled only then.
find_package(Git QUIET)
set(VARNIX_BUILD_ID "unversioned")
set(VARNIX_BUILD_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _id OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _id)
    set(VARNIX_BUILD_ID "${_id}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _time OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _time MATCHES "^[0-9]+$" AND NOT VARNIX_BUILD_EPOCH)
    set(VARNIX_BUILD_EPOCH "${_time}")
  endif()
  # A new commit configures again, so that the record names the commit it is built from.
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute
                          --git-path HEAD --git-path packed-refs --symbolic-full-name HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _paths OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0)
    string(REPLACE "\n" ";" _paths "${_paths}")
    list(POP_BACK _paths _ref)
    if(_ref MATCHES "^refs/")
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path ${_ref}
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                      OUTPUT_VARIABLE _refPath OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      list(APPEND _paths ${_refPath})
    endif()
    foreach(_path ${_paths})
      if(EXISTS ${_path})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_path})
      endif()
    endforeach()
  endif()
endif()
if(NOT VARNIX_BUILD_EPOCH MATCHES "^[0-9]+$")
  file(TIMESTAMP ${CMAKE_SOURCE_DIR}/CMakeLists.txt VARNIX_BUILD_EPOCH "%s" UTC)
endif()

# string(TIMESTAMP) formats SOURCE_DATE_EPOCH, when it is set, instead of the clock.
set(_savedEpoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${VARNIX_BUILD_EPOCH}")
string(TIMESTAMP VARNIX_BUILD_DATE "%a %b %d %H:%M:%S UTC %Y" UTC)
if(_savedEpoch STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  set(ENV{SOURCE_DATE_EPOCH} "${_savedEpoch}")
endif()

set(VARNIX_RELEASE "${PROJECT_VERSION}")
set(VARNIX_PLATFORM "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(VARNIX_VERSION_SOURCE ${CMAKE_BINARY_DIR}/generated/version_records.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version_records.cpp.in ${VARNIX_VERSION_SOURCE} @ONLY)
