# The texture compute shaders (the GPU ASTC transcoder's and the GPU untile): GLSL compiled to
# SPIR-V at build time, checked by spirv-val, and carried in the runtime as word arrays (gen/gfx/nvn/textures/<name>.spv.h).
set(QORN_ASTC_SHADER_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QORN_ASTC_SHADER_GEN ${CMAKE_CURRENT_BINARY_DIR}/gen/gfx/nvn/textures)
set(QORN_ASTC_SHADER_HEADERS "")
foreach(shader astc_decode.comp bc7_encode.comp bc1_encode.comp untile.comp)
  string(REPLACE "." "_" symbol ${shader})
  set(spv ${QORN_ASTC_SHADER_GEN}/${shader}.spv)
  set(header ${QORN_ASTC_SHADER_GEN}/${shader}.spv.h)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QORN_ASTC_SHADER_GEN}
    COMMAND ${GLSLANG_VALIDATOR} -V --target-env vulkan1.3 -I${QORN_ASTC_SHADER_DIR}
            ${QORN_ASTC_SHADER_DIR}/${shader} -o ${spv}
    COMMAND ${SPIRV_VAL} --target-env vulkan1.3 ${spv}
    COMMAND ${GLSLANG_VALIDATOR} -V --target-env vulkan1.3 -I${QORN_ASTC_SHADER_DIR} --vn k_${symbol}
            ${QORN_ASTC_SHADER_DIR}/${shader} -o ${header}
    DEPENDS ${QORN_ASTC_SHADER_DIR}/${shader} ${QORN_ASTC_SHADER_DIR}/bc_common.glsl
    COMMENT "SPIR-V of ${shader}" VERBATIM)
  list(APPEND QORN_ASTC_SHADER_HEADERS ${header})
endforeach()
add_custom_target(qorn_astc_shaders DEPENDS ${QORN_ASTC_SHADER_HEADERS})
