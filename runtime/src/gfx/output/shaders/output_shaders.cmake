# The output pass's and the spatial upscalers' shaders: GLSL compiled to SPIR-V at build time,
# checked by spirv-val, and carried in the runtime as word arrays (gen/gfx/output/<name>.spv.h).
qorn_spirv_headers(QORN_OUTPUT_SHADER_HEADERS
  SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}
  GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/gen/gfx/output
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/spatial_common.glsl
  SHADERS output_tri.vert output_encode.frag fsr_easu.comp fsr_rcas.comp nis_scale.comp ui_draw.vert
          ui_draw.frag overlay_composite.frag)
add_custom_target(qorn_output_shaders DEPENDS ${QORN_OUTPUT_SHADER_HEADERS})
