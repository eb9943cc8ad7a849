# Shared build helpers: warnings, test registration with labels.

set(QORN_WARNINGS -Wall -Wextra)

# qorn_warnings(target): our own code builds with warnings on.
function(qorn_warnings target)
  target_compile_options(${target} PRIVATE ${QORN_WARNINGS})
endfunction()

# qorn_shipped(target): code that ships names its sources relative to the checkout (assertion
# and log texts, source locations), not by the build machine's folders. The debug information
# keeps the full paths for the debugger; the package and the install drop it.
function(qorn_shipped target)
  if(NOT MSVC)
    target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
  endif()
endfunction()

# qorn_strip_installed(target destination): `cmake --install` gives the installed program or
# library without its debug sections (its symbols stay, for crash reports), as the release
# package ships it; the build's own copy keeps everything for the debugger.
function(qorn_strip_installed target destination)
  if(WIN32 OR NOT CMAKE_STRIP)
    return()
  endif()
  install(CODE "
    set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug \"\${installed}\" RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
      message(FATAL_ERROR \"${CMAKE_STRIP} --strip-debug \${installed} failed: \${stripped}\")
    endif()")
endfunction()

# qorn_add_test(NAME <name> SOURCES <src...> [LIBS <lib...>] [LABELS <label...>]
#               [SANITIZE <address;undefined;thread>] [TIMEOUT <s>] [NO_GUEST_LIB] [PREFIX <p>])
# A GoogleTest executable; every test case runs in its own process (PRE_TEST discovery),
# so process-wide state (configuration, log, guest memory) starts clean in each case.
# Tests that reserve guest memory cannot run under AddressSanitizer: its shadow memory
# overlaps the guest range. Those tests link the runtime and leave SANITIZE empty.
# PREFIX goes before every test name (a second build of the same cases, e.g. "Tsan.").
option(QORN_TEST_DEBUG_INFO "Keep debug information in the test programs" OFF)
function(qorn_add_test)
  cmake_parse_arguments(T "NO_GUEST_LIB" "NAME;TIMEOUT;PREFIX" "SOURCES;LIBS;LABELS;SANITIZE" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(WIN32)
    set(_given_labels ${T_LABELS})
    # The Windows build's copies of the unit tests run under Wine (tests/CMakeLists picks them);
    # no sanitizers there. Tests still written against POSIX (fork and wait for child runs,
    # /proc, mmap) are made but not built or run: QORN_WINDOWS_SKIPPED_TESTS names them.
    set(T_LABELS windows)
    set(_tsan_copy OFF)
    if("thread" IN_LIST T_SANITIZE OR "slow" IN_LIST _given_labels)
      set(_tsan_copy ON) # thread-sanitizer copies and soaks stay on Linux
    endif()
    set(T_SANITIZE)
    if(T_NAME IN_LIST QORN_WINDOWS_SKIPPED_TESTS OR _tsan_copy)
      add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
      return()
    endif()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  qorn_warnings(${T_NAME})
  # Test programs are linked without debug information, which was most of a build's size
  # (QORN_TEST_DEBUG_INFO keeps it for a debugging session); the diagnostics tests read their
  # own with addr2line and always keep it.
  if(NOT QORN_TEST_DEBUG_INFO AND NOT CMAKE_CURRENT_SOURCE_DIR MATCHES "/tests/diag$")
    target_link_options(${T_NAME} PRIVATE -Wl,--strip-debug)
  endif()
  # Helpers shared across test folders: #include "support/<name>.h".
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT T_NO_GUEST_LIB)
    target_link_libraries(${T_NAME} PRIVATE qorn_static)
  endif()
  if(T_SANITIZE)
    list(JOIN T_SANITIZE "," san)
    target_compile_options(${T_NAME} PRIVATE -fsanitize=${san} -fno-omit-frame-pointer)
    target_link_options(${T_NAME} PRIVATE -fsanitize=${san})
  endif()
  target_compile_definitions(${T_NAME} PRIVATE
    QORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QORN_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    QORN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(WIN32)
    # Under Wine the cases are listed and run through the build's wine-run script
    # (cmake/WineTestCases.cmake, read by CTest).
    if(QORN_WINE)
      set(_cases ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_wine_cases.cmake)
      file(GENERATE OUTPUT ${_cases} CONTENT
        "set(_exe \"$<TARGET_FILE:${T_NAME}>\")\nset(_name ${T_NAME})\nset(_labels \"${T_LABELS}\")\nset(_dir \"${CMAKE_CURRENT_BINARY_DIR}\")\nset(_wine_run \"${PROJECT_BINARY_DIR}/wine-run\")\ninclude(\"${PROJECT_SOURCE_DIR}/cmake/WineTestCases.cmake\")\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_cases})
    endif()
    return()
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${T_PREFIX}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${QORN_TEST_FIXTURE}
    # No test may open a message box on a developer's desktop.
               ENVIRONMENT "QORN_NO_MSGBOX=1")
endfunction()

find_package(Threads REQUIRED)
if(WIN32)
  set(QORN_TEST_FIXTURE FIXTURES_REQUIRED wine_prefix)
endif()

set(QORN_HELPERS_DIR ${CMAKE_CURRENT_LIST_DIR})

# Two false positives of g++ 12 inside the standard library's own inlined code, silenced only
# for the sources that show them and only that warning (call each in the folder that makes the
# sources' target):
# qorn_regex_maybe_uninitialized(<source>...): with the sanitizers' instrumentation, std::regex's
# state copies "may be used uninitialized".
function(qorn_regex_maybe_uninitialized)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS
               $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endfunction()
# qorn_string_concat_restrict(<source>...): in the Windows build (mingw-w64, -O3) the memcpy of
# std::string's operator+ joining a literal and a string "may overlap" itself (-Wrestrict).
function(qorn_string_concat_restrict)
  if(WIN32)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
  endif()
endfunction()

# qorn_spirv_headers(<var> SOURCE_DIR <dir> GEN_DIR <dir> [DEPENDS <files>...] SHADERS <names>...):
# compiles each GLSL shader of SOURCE_DIR once (glslangValidator says nothing on success), checks
# the module with spirv-val and writes it into GEN_DIR/<name>.spv.h as the word array
# k_<name with "." as "_">, carried in the runtime; <var> is set to the headers' paths.
function(qorn_spirv_headers var)
  cmake_parse_arguments(S "" "SOURCE_DIR;GEN_DIR" "DEPENDS;SHADERS" ${ARGN})
  find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)
  find_program(SPIRV_VAL spirv-val REQUIRED)
  set(headers "")
  foreach(shader ${S_SHADERS})
    string(REPLACE "." "_" symbol ${shader})
    set(spv ${S_GEN_DIR}/${shader}.spv)
    set(header ${S_GEN_DIR}/${shader}.spv.h)
    add_custom_command(OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${S_GEN_DIR}
      COMMAND ${GLSLANG_VALIDATOR} --quiet -V --target-env vulkan1.3 -I${S_SOURCE_DIR}
              ${S_SOURCE_DIR}/${shader} -o ${spv}
      COMMAND ${SPIRV_VAL} --target-env vulkan1.3 ${spv}
      COMMAND ${CMAKE_COMMAND} -DSPV=${spv} -DHEADER=${header} -DSYMBOL=k_${symbol}
              -P ${QORN_HELPERS_DIR}/SpirvHeader.cmake
      DEPENDS ${S_SOURCE_DIR}/${shader} ${S_DEPENDS} ${QORN_HELPERS_DIR}/SpirvHeader.cmake
      COMMENT "SPIR-V of ${shader}" VERBATIM)
    list(APPEND headers ${header})
  endforeach()
  set(${var} ${headers} PARENT_SCOPE)
endfunction()

# qorn_test_shader(<var> <name>): compiles shaders/<name>.comp beside the calling .cmake file
# with glslangValidator into <name>.spv in the binary folder; <var> is set to its path (list it
# in the test's SOURCES so that it is built first).
function(qorn_test_shader var name)
  find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)
  set(spv ${CMAKE_CURRENT_BINARY_DIR}/${name}.spv)
  set(src ${CMAKE_CURRENT_LIST_DIR}/shaders/${name}.comp)
  add_custom_command(OUTPUT ${spv} COMMAND ${GLSLANG_VALIDATOR} --quiet -V ${src} -o ${spv} DEPENDS ${src}
                     COMMENT "Test shader ${name}")
  set(${var} ${spv} PARENT_SCOPE)
endfunction()
