set(nvn_src ${PROJECT_SOURCE_DIR}/runtime/src/gfx/nvn)
# The ASTC transcoder: CPU decoding against the astcenc program, our BC7 encoder, the storage
# policy, the cache bookkeeping and upgrade queue, and the GPU transcoder's planning.
qorn_add_test(NAME nvn_astc_transcode_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/astc_transcode_test.cpp TIMEOUT 120)
# The storage policy, cache names and headers (against xxhsum), and the cache bookkeeping.
qorn_add_test(NAME nvn_astc_policy_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/astc_policy_test.cpp TIMEOUT 120)
# The upgrade queue, plain and under ThreadSanitizer.
qorn_add_test(NAME nvn_upgrade_queue_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/upgrade_queue_test.cpp)
qorn_add_test(NAME nvn_upgrade_queue_tsan_test SANITIZE thread TIMEOUT 300
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/upgrade_queue_test.cpp ${nvn_src}/textures/texture_cache_index.cpp)
target_include_directories(nvn_upgrade_queue_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
# The GPU transcoder's self-test, set-up, chunking, queue and budget on a fake back end.
qorn_add_test(NAME nvn_astc_gpu_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/astc_gpu_test.cpp TIMEOUT 120)
# Lavapipe's BC7 and BC1 decoding as the reference of our check decoders and encoder.
qorn_add_test(NAME nvn_astc_lavapipe_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/astc_lavapipe_test.cpp TIMEOUT 120)
# The texture cache's NXB7 files (checked by Python's struct and xxhash modules).
qorn_add_test(NAME nvn_texture_cache_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_cache_file_test.cpp)
# Our BC1 encoder over ImageMagick's built-in images.
qorn_add_test(NAME nvn_bc1_encoder_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bc1_encoder_test.cpp TIMEOUT 120)
# The probe at the demo title's bring-up, against the astcenc program.
qorn_add_test(NAME nvn_astc_probe_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/astc_probe_title_test.cpp LABELS title TIMEOUT 180)
add_dependencies(nvn_astc_probe_title_test demo_title)
target_compile_definitions(nvn_astc_probe_title_test PRIVATE
  DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>")
# The quick stand-in's level split and content over astcenc-made levels.
qorn_add_test(NAME nvn_texture_standin_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_standin_test.cpp TIMEOUT 120)
# Queued GPU transcodes of real textures on lavapipe: stand-in, landing over presents, stale works.
# Its cases take up to a minute each on lavapipe beside other work: room for a loaded machine.
qorn_add_test(NAME nvn_astc_gpu_queue_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/astc_gpu_queue_test.cpp TIMEOUT 600)
# The demo's ASTC area on the CPU and GPU routes (its read-backs against astcenc's decode).
qorn_add_test(NAME nvn_astc_demo_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/astc_demo_title_test.cpp LABELS title TIMEOUT 300)
add_dependencies(nvn_astc_demo_title_test demo_title)
target_compile_definitions(nvn_astc_demo_title_test PRIVATE
  DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>")
# The alpha analysis of ASTC block bits against astcenc's decode.
qorn_add_test(NAME nvn_astc_alpha_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/astc_alpha_test.cpp TIMEOUT 120)
# libFuzzer target over the alpha analysis (clang when installed), a short run is a `slow` test.
if(NOT WIN32)
  find_program(QORN_NVN_CLANGXX NAMES clang++-14 clang++)
  if(QORN_NVN_CLANGXX)
    set(fz_src ${PROJECT_SOURCE_DIR}/runtime/src)
    set(fz_sources ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_astc_alpha.cpp ${fz_src}/gfx/nvn/textures/astc_alpha.cpp)
    add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fuzz_astc_alpha
      COMMAND ${QORN_NVN_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
              -DASTCENC_DYNAMIC_LIBRARY -I${fz_src} ${fz_sources} -lastcenc -o ${CMAKE_CURRENT_BINARY_DIR}/fuzz_astc_alpha
      DEPENDS ${fz_sources} ${fz_src}/gfx/nvn/textures/astc_alpha.h
      VERBATIM)
    add_custom_target(nvn_fuzzers ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/fuzz_astc_alpha)
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzz_astc_alpha_work)
    add_test(NAME nvn_fuzz_astc_alpha
             COMMAND ${CMAKE_CURRENT_BINARY_DIR}/fuzz_astc_alpha -max_total_time=30 -timeout=10 -rss_limit_mb=4096
                     ${CMAKE_CURRENT_BINARY_DIR}/fuzz_astc_alpha_work)
    set_tests_properties(nvn_fuzz_astc_alpha PROPERTIES LABELS slow TIMEOUT 120)
  else()
    message(STATUS "clang++ not found: no ASTC alpha fuzz target")
  endif()
endif()
# The writer of GPU results into the texture cache, plain and under ThreadSanitizer.
qorn_add_test(NAME nvn_astc_cache_writer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/astc_cache_writer_test.cpp)
qorn_add_test(NAME nvn_astc_cache_writer_tsan_test SANITIZE thread TIMEOUT 300 PREFIX "Tsan."
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/astc_cache_writer_test.cpp ${nvn_src}/textures/astc_gpu_cache_writer.cpp)
target_include_directories(nvn_astc_cache_writer_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
