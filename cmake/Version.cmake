# The project's one version, from the VERSION file, and the commit it is built from.
# qorn_version.h is rewritten by every build (only when its text changes), so a new commit shows
# without a new configure; outside a checkout it says "unknown revision".
file(STRINGS ${PROJECT_SOURCE_DIR}/VERSION QORN_VERSION LIMIT_COUNT 1)
string(STRIP "${QORN_VERSION}" QORN_VERSION)
if(NOT QORN_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "VERSION must hold major.minor.patch, not '${QORN_VERSION}'")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/VERSION)

find_package(Git QUIET)
set(QORN_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
set(QORN_VERSION_HEADER ${QORN_GENERATED_DIR}/qorn_version.h)
set(_qorn_version_args -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${QORN_VERSION}
  -DGIT=${GIT_EXECUTABLE} -DOUT=${QORN_VERSION_HEADER} -P ${CMAKE_CURRENT_LIST_DIR}/WriteVersion.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} ${_qorn_version_args})
add_custom_target(qorn_version
  COMMAND ${CMAKE_COMMAND} ${_qorn_version_args}
  BYPRODUCTS ${QORN_VERSION_HEADER}
  COMMENT "Checking the source revision"
  VERBATIM)

# Sources of a target that include qorn_version.h: only they get its folder, so the other
# objects keep the same compile line (and stay shared in the compiler cache).
function(qorn_uses_version target)
  foreach(src ${ARGN})
    set_property(SOURCE ${src} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} APPEND PROPERTY INCLUDE_DIRECTORIES ${QORN_GENERATED_DIR})
  endforeach()
  add_dependencies(${target} qorn_version)
endfunction()
