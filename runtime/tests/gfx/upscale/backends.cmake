# The FSR 3 and XeSS back ends over doubles of their libraries: folder search, loading, the
# recorded calls and their values, context rules, failures; XeSS's requirements against
# lavapipe's real features and its execution recorded on lavapipe with validation on.
add_library(ffx_double SHARED ${CMAKE_CURRENT_LIST_DIR}/doubles/ffx_double.c)
target_include_directories(ffx_double PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
set_target_properties(ffx_double PROPERTIES OUTPUT_NAME "amd_fidelityfx_upscaler_vk" PREFIX "" SUFFIX ".dll"
  C_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/doubles/ffx)
qorn_add_test(NAME upscale_ffx_backend_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ffx_backend_test.cpp TIMEOUT 120)
# The bare XeSS double stands for a library without the FidelityFX API.
add_dependencies(upscale_ffx_backend_test ffx_double xess_double_bare)
target_compile_definitions(upscale_ffx_backend_test PRIVATE FFX_DOUBLE="$<TARGET_FILE:ffx_double>"
  NOT_FFX_LIBRARY="$<TARGET_FILE:xess_double_bare>")

foreach(variant full bare)
  add_library(xess_double_${variant} SHARED ${CMAKE_CURRENT_LIST_DIR}/doubles/xess_double.c)
  target_include_directories(xess_double_${variant} PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
  set_target_properties(xess_double_${variant} PROPERTIES OUTPUT_NAME "libxess" PREFIX "" SUFFIX ".dll"
    C_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/doubles/xess_${variant})
endforeach()
target_compile_definitions(xess_double_bare PRIVATE XESS_DOUBLE_NO_OPTIONAL)
qorn_add_test(NAME upscale_xess_backend_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/xess_backend_test.cpp TIMEOUT 120)
add_dependencies(upscale_xess_backend_test xess_double_full xess_double_bare)
target_compile_definitions(upscale_xess_backend_test PRIVATE XESS_DOUBLE="$<TARGET_FILE:xess_double_full>"
  XESS_DOUBLE_BARE="$<TARGET_FILE:xess_double_bare>")
# FSR 3 frame generation over the same double (under the frame-generation library's name) and a
# recorded device function table.
qorn_add_test(NAME upscale_ffx_frame_gen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ffx_frame_gen_test.cpp TIMEOUT 120)
add_dependencies(upscale_ffx_frame_gen_test ffx_double)
target_compile_definitions(upscale_ffx_frame_gen_test PRIVATE FFX_DOUBLE="$<TARGET_FILE:ffx_double>")
