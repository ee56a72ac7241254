# Build data embedded in each library's version record: release text, build path,
# identifiers, platform tag and the build time, fixed when the project is configured.
find_package(Git QUIET)
set(VARNIX_BUILD_ID "unversioned")
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _id OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _id)
    set(VARNIX_BUILD_ID "${_id}")
  endif()
endif()

string(TIMESTAMP VARNIX_BUILD_EPOCH "%s" UTC)
string(TIMESTAMP VARNIX_BUILD_DATE "%a %b %d %H:%M:%S UTC %Y" UTC)
set(VARNIX_RELEASE "${PROJECT_VERSION}")
set(VARNIX_PLATFORM "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")

set(VARNIX_BUILD_DEFINITIONS
  VARNIX_RELEASE_TEXT="${VARNIX_RELEASE}"
  VARNIX_BUILD_PATH="${CMAKE_BINARY_DIR}"
  VARNIX_BUILD_EPOCH=${VARNIX_BUILD_EPOCH}ULL
  VARNIX_BUILD_ID="${VARNIX_BUILD_ID}"
  VARNIX_BUILD_ID2="${VARNIX_BUILD_ID}-${CMAKE_BUILD_TYPE}"
  VARNIX_PLATFORM_TAG="${VARNIX_PLATFORM}"
  VARNIX_BUILD_DATE="${VARNIX_BUILD_DATE}")
