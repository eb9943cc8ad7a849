# cmake -DSOURCE_DIR=... -DVERSION=... -DGIT=... -DOUT=... -P WriteVersion.cmake
# Writes OUT only when its text changes, so an unchanged commit rebuilds nothing.
set(commit "")
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE top_rc)
  # Only this project's own checkout counts, not one the sources were unpacked into.
  if(top_rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
    if(top STREQUAL source)
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=10 HEAD
        OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE head_rc)
      if(head_rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
        set(commit ${head})
      endif()
    endif()
  endif()
endif()
if(commit)
  set(revision "git ${commit}")
else()
  set(commit "unknown")
  set(revision "unknown revision")
endif()
set(text "// Written by the build (cmake/WriteVersion.cmake) from VERSION and the checkout.
#pragma once
#define QORN_VERSION \"${VERSION}\"
#define QORN_COMMIT \"${commit}\"
#define QORN_REVISION \"${revision}\"
#define QORN_VERSION_TEXT \"${VERSION} (${revision})\"
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
