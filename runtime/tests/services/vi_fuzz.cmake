# libFuzzer over the binder transaction, under AddressSanitizer: the harness and the two vi units
# are compiled by clang with ASan and fuzzer coverage and linked with the runtime (whose vi objects
# the linker then leaves out). A 60-second run is a `slow` test.
find_program(QORN_VI_CLANGXX NAMES clang++-14 clang++)
if(NOT QORN_VI_CLANGXX OR WIN32)
  return()
endif()
execute_process(COMMAND ${QORN_VI_CLANGXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
                OUTPUT_VARIABLE qorn_vi_libfuzzer OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${qorn_vi_libfuzzer}")
  return()
endif()
set(vf_objs)
foreach(src ${CMAKE_CURRENT_LIST_DIR}/vi_fuzz/fuzz_transact.cpp
            ${PROJECT_SOURCE_DIR}/runtime/src/services/vi/vi_services.cpp
            ${PROJECT_SOURCE_DIR}/runtime/src/services/vi/vi_state.cpp)
  get_filename_component(stem ${src} NAME_WE)
  set(obj ${CMAKE_CURRENT_BINARY_DIR}/vi_fuzz_${stem}.o)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${QORN_VI_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address
            -I${PROJECT_SOURCE_DIR}/runtime/src -I${PROJECT_SOURCE_DIR}/runtime/include
            -I${PROJECT_SOURCE_DIR}/recomp/include -MD -MF ${obj}.d -c ${src} -o ${obj}
    DEPENDS ${src} DEPFILE ${obj}.d VERBATIM)
  list(APPEND vf_objs ${obj})
endforeach()
add_executable(services_vi_fuzz ${vf_objs})
set_target_properties(services_vi_fuzz PROPERTIES LINKER_LANGUAGE CXX)
target_link_libraries(services_vi_fuzz PRIVATE ${qorn_vi_libfuzzer} -fsanitize=address qorn_static Threads::Threads)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/vi_fuzz_work)
add_test(NAME services_vi_fuzz_transact
         COMMAND services_vi_fuzz -max_total_time=60 -timeout=20 ${CMAKE_CURRENT_BINARY_DIR}/vi_fuzz_work)
set_tests_properties(services_vi_fuzz_transact PROPERTIES LABELS slow TIMEOUT 180
                     ENVIRONMENT "QORN_NO_MSGBOX=1;ASAN_OPTIONS=detect_leaks=0")
