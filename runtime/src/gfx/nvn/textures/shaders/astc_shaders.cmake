# The texture compute shaders (the GPU ASTC transcoder's and the GPU untile): GLSL compiled to
# SPIR-V at build time, checked by spirv-val, and carried in the runtime as word arrays
# (gen/gfx/nvn/textures/<name>.spv.h).
qorn_spirv_headers(QORN_ASTC_SHADER_HEADERS
  SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}
  GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/gen/gfx/nvn/textures
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/bc_common.glsl
  SHADERS astc_decode.comp bc7_encode.comp bc1_encode.comp untile.comp)
add_custom_target(qorn_astc_shaders DEPENDS ${QORN_ASTC_SHADER_HEADERS})
