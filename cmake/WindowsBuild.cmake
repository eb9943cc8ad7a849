# Settings of the Windows cross build (build-win/). The libraries Debian ships only for Linux
# (zstd, SDL2, Dear ImGui, OpenSSL, dav1d, astcenc, FFmpeg) have no mingw builds here: the runtime compiles against
# their headers (copied from the Linux packages into one folder, so the Linux system headers
# stay out of the way) and links the stand-ins of runtime/win32_deps/.
set(QORN_BUILD_LAUNCHER OFF CACHE BOOL "" FORCE)
set(QORN_BUILD_DWIX OFF CACHE BOOL "" FORCE)
# The demo's module files and symbol header come from the Linux build (nso_pack is a host tool).
set(QORN_HOST_BUILD_DIR "${PROJECT_SOURCE_DIR}/build" CACHE PATH "The Linux build that made the demo's modules")

# The C99 printf family of mingw's stdio: %zu and %llu mean what they mean on Linux.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1 WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
set(QORN_WIN_HEADERS ${PROJECT_BINARY_DIR}/host_headers)
file(MAKE_DIRECTORY ${QORN_WIN_HEADERS})
foreach(h vulkan vk_video SDL2 imgui openssl pulse nlohmann zstd.h zstd_errors.h dav1d astcenc.h xxhash.h)
  if(EXISTS /usr/include/${h} AND NOT EXISTS ${QORN_WIN_HEADERS}/${h})
    file(COPY /usr/include/${h} DESTINATION ${QORN_WIN_HEADERS})
  endif()
endforeach()
# The Linux configuration headers of OpenSSL live in the multiarch folder.
if(NOT EXISTS ${QORN_WIN_HEADERS}/openssl/configuration.h)
  file(GLOB _ossl_conf /usr/include/x86_64-linux-gnu/openssl/*.h)
  file(COPY ${_ossl_conf} DESTINATION ${QORN_WIN_HEADERS}/openssl)
endif()

# The test areas built and run under Wine (label windows): those that stand on the platform
# layer and the guest, without a GPU or a Linux-only tool.
set(QORN_WINDOWS_TEST_DIRS guest kernel ipc fs save CACHE STRING "Runtime test folders of the Windows build")

# Tests of those folders that still use POSIX calls directly (fork/wait child runs, /proc,
# mmap, the C library's locale variables): built and run on Linux only, for now.
set(QORN_WINDOWS_SKIPPED_TESTS
  kernel_title_test save_crash_soak_test)

# Every program of this build runs under wine64 in the build's own prefix, through the
# wine-run script: the tests (qorn_add_test) and the demo alike.
find_program(QORN_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(QORN_WINE)
  set(QORN_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
  file(WRITE ${PROJECT_BINARY_DIR}/wine-run
    "#!/bin/sh\nQORN_WINEPREFIX=\"\${QORN_WINEPREFIX:-${QORN_WINEPREFIX}}\" exec '${PROJECT_SOURCE_DIR}/tools/wine-run.sh' \"$@\"\n")
  file(CHMOD ${PROJECT_BINARY_DIR}/wine-run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

# GoogleTest from Debian's sources (libgtest-dev ships them in /usr/src/googletest).
macro(qorn_windows_gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(_t gtest gtest_main gmock)
    if(NOT TARGET GTest::${_t})
      add_library(GTest::${_t} ALIAS ${_t})
    endif()
  endforeach()
  if(QORN_WINE)
    # Made once before the tests, so parallel tests never race to create it.
    add_test(NAME Windows.WinePrefix COMMAND ${PROJECT_BINARY_DIR}/wine-run --make-prefix)
    set_tests_properties(Windows.WinePrefix PROPERTIES LABELS windows FIXTURES_SETUP wine_prefix TIMEOUT 120)
    # The tests' programs share one wine server that outlives the gaps between them
    # (tools/wine-run.sh); it ends with the run.
    add_test(NAME Windows.WineServerStop COMMAND ${PROJECT_BINARY_DIR}/wine-run --stop-server)
    set_tests_properties(Windows.WineServerStop PROPERTIES LABELS windows FIXTURES_CLEANUP wine_prefix TIMEOUT 60)
    # With a randomized layout about one Wine start in 7000 ended in its start-up with no output
    # (tools/wine-run.sh says why); checked with stand-ins, so no Wine program runs.
    add_test(NAME Windows.WineRunStartsWithoutRandomization
      COMMAND ${PROJECT_SOURCE_DIR}/tools/wine-run-layout-check.sh ${PROJECT_SOURCE_DIR}/tools/wine-run.sh)
    set_tests_properties(Windows.WineRunStartsWithoutRandomization PROPERTIES LABELS windows TIMEOUT 60)
  endif()
endmacro()
# SDL's Linux configuration header names the Linux build's own: the Windows one replaces it.
configure_file(${PROJECT_SOURCE_DIR}/runtime/win32_deps/include/SDL_config_windows_build.h
  ${QORN_WIN_HEADERS}/SDL2/SDL_config.h COPYONLY)
