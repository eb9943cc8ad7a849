# cmake -DSOURCE_DIR=... -DVERSION=... -DGIT=... -DOUT=<folder> -P WriteVersion.cmake
# Writes qorn_version.h and qorn_revision.h in OUT, each only when its text changes.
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
# The version changes rarely; the commit with every commit, so it has a header of its own that only
# the few files naming it include.
function(write_if_changed file text)
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${file} "${text}")
endfunction()
write_if_changed(${OUT}/qorn_version.h "// Written by the build (cmake/WriteVersion.cmake) from VERSION.
#pragma once
#define QORN_VERSION \"${VERSION}\"
")
write_if_changed(${OUT}/qorn_revision.h "// Written by the build (cmake/WriteVersion.cmake) from the checkout.
#pragma once
#define QORN_COMMIT \"${commit}\"
#define QORN_REVISION \"${revision}\"
")
