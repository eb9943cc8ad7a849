# Hooks and hook sites, SDK replacements, title metadata, unmapped accesses and the write watch.
# Tests that map guest memory (trace peeks, the heap, granules below 4 GiB, the stand-in SDK)
# run without AddressSanitizer, whose shadow overlaps the guest range; the title record and
# the operand decoder map none and run under both sanitizers.
qorn_add_test(NAME guest_hooks_registry_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hooks_registry_test.cpp
              ${CMAKE_CURRENT_LIST_DIR}/hooks_quake_fix_test.cpp)
qorn_add_test(NAME guest_title_info_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/title_info_test.cpp
              SANITIZE address;undefined)
# Checks the operand decoder against GNU as and objdump; it touches no guest memory. The
# fixture is assembled and listed on the build host, so the test needs neither tool when it
# runs (the Windows build's copy runs under Wine).
find_program(QORN_HOST_AS NAMES as REQUIRED)
find_program(QORN_HOST_OBJDUMP NAMES objdump REQUIRED)
set(x86_forms_src ${CMAKE_CURRENT_LIST_DIR}/fixtures_hooks/x86_forms.s)
set(x86_forms_listing ${CMAKE_CURRENT_BINARY_DIR}/x86_forms.objdump.txt)
add_custom_command(OUTPUT ${x86_forms_listing}
  COMMAND ${CMAKE_COMMAND} -DAS=${QORN_HOST_AS} -DOBJDUMP=${QORN_HOST_OBJDUMP} -DSOURCE=${x86_forms_src}
          -DOUTPUT=${x86_forms_listing} -P ${PROJECT_SOURCE_DIR}/cmake/ObjdumpListing.cmake
  DEPENDS ${x86_forms_src} ${PROJECT_SOURCE_DIR}/cmake/ObjdumpListing.cmake
  COMMENT "objdump listing of x86_forms.s" VERBATIM)
qorn_add_test(NAME guest_unmapped_decoder_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/unmapped_decoder_test.cpp
              ${x86_forms_listing} SANITIZE address;undefined)
target_compile_definitions(guest_unmapped_decoder_test PRIVATE X86_FORMS_LISTING="${x86_forms_listing}")
qorn_regex_maybe_uninitialized(${CMAKE_CURRENT_LIST_DIR}/unmapped_decoder_test.cpp)
qorn_string_concat_restrict(${CMAKE_CURRENT_LIST_DIR}/unmapped_decoder_test.cpp)
# Faults on guest addresses below 4 GiB and tagged pointers, end to end.
qorn_add_test(NAME guest_unmapped_access_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/unmapped_access_test.cpp)
# The write watch over a guest heap at its fixed address.
qorn_add_test(NAME guest_watch_write_watch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/watch_write_watch_test.cpp)
# SDK replacements: loads an AArch64 stand-in SDK at a guest address, assembled by llvm-mc and
# linked by ld.lld at build time, with llvm-objdump's listing of it beside (the Windows build
# reads the ones the Linux build made).
if(WIN32)
  set(sdk_fx ${QORN_HOST_BUILD_DIR}/runtime/tests/guest/fixtures_hooks/sdk_patterns)
else()
  set(sdk_fx ${CMAKE_CURRENT_BINARY_DIR}/fixtures_hooks/sdk_patterns)
  find_program(QORN_LLVM_MC NAMES llvm-mc-14 llvm-mc REQUIRED)
  find_program(QORN_LLD NAMES ld.lld-14 ld.lld REQUIRED)
  find_program(QORN_LLVM_OBJDUMP NAMES llvm-objdump-14 llvm-objdump REQUIRED)
  add_custom_command(OUTPUT ${sdk_fx}.so ${sdk_fx}.dis
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/fixtures_hooks
    COMMAND ${QORN_LLVM_MC} -triple=aarch64 -filetype=obj ${CMAKE_CURRENT_LIST_DIR}/fixtures_hooks/sdk_patterns.s -o ${sdk_fx}.o
    COMMAND ${QORN_LLD} -shared --no-rosegment -z max-page-size=0x1000 ${sdk_fx}.o -o ${sdk_fx}.so
    COMMAND sh -c "'${QORN_LLVM_OBJDUMP}' -d --no-show-raw-insn '${sdk_fx}.so' > '${sdk_fx}.dis'"
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fixtures_hooks/sdk_patterns.s VERBATIM)
  add_custom_target(guest_sdk_fixture DEPENDS ${sdk_fx}.so ${sdk_fx}.dis)
endif()
qorn_add_test(NAME guest_replace_sdk_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/replace_sdk_test.cpp)
target_compile_definitions(guest_replace_sdk_test PRIVATE SDK_FIXTURE="${sdk_fx}")
if(TARGET guest_replace_sdk_test AND TARGET guest_sdk_fixture)
  add_dependencies(guest_replace_sdk_test guest_sdk_fixture)
endif()
# The small shared operations that live beside other subsystems (one page of guest memory).
qorn_add_test(NAME guest_hooks_shared_ops_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hooks_shared_ops_test.cpp)
