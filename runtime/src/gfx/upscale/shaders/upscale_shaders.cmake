# The DLSS answers' compute programs (built-in temporal upscaler, input conversion): GLSL
# compiled to SPIR-V at build time, checked by spirv-val, carried as word arrays
# (gen/gfx/upscale/<name>.spv.h).
qorn_spirv_headers(QORN_UPSCALE_SHADER_HEADERS
  SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}
  GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/gen/gfx/upscale
  SHADERS taau.comp dlss_convert.comp temporal_inputs.comp)
add_custom_target(qorn_upscale_shaders DEPENDS ${QORN_UPSCALE_SHADER_HEADERS})
