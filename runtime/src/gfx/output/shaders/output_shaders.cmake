# The output pass's and the spatial upscalers' shaders: GLSL compiled to SPIR-V at build time,
# checked by spirv-val, and carried in the runtime as word arrays (gen/gfx/output/<name>.spv.h).
find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)
find_program(SPIRV_VAL spirv-val REQUIRED)
set(QORN_OUTPUT_SHADER_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QORN_OUTPUT_SHADER_GEN ${CMAKE_CURRENT_BINARY_DIR}/gen/gfx/output)
set(QORN_OUTPUT_SHADER_HEADERS "")
foreach(shader output_tri.vert output_encode.frag fsr_easu.comp fsr_rcas.comp nis_scale.comp ui_draw.vert ui_draw.frag overlay_composite.frag)
  string(REPLACE "." "_" symbol ${shader})
  set(spv ${QORN_OUTPUT_SHADER_GEN}/${shader}.spv)
  set(header ${QORN_OUTPUT_SHADER_GEN}/${shader}.spv.h)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QORN_OUTPUT_SHADER_GEN}
    COMMAND ${GLSLANG_VALIDATOR} -V --target-env vulkan1.3 -I${QORN_OUTPUT_SHADER_DIR}
            ${QORN_OUTPUT_SHADER_DIR}/${shader} -o ${spv}
    COMMAND ${SPIRV_VAL} --target-env vulkan1.3 ${spv}
    COMMAND ${GLSLANG_VALIDATOR} -V --target-env vulkan1.3 -I${QORN_OUTPUT_SHADER_DIR} --vn k_${symbol}
            ${QORN_OUTPUT_SHADER_DIR}/${shader} -o ${header}
    DEPENDS ${QORN_OUTPUT_SHADER_DIR}/${shader} ${QORN_OUTPUT_SHADER_DIR}/spatial_common.glsl
    COMMENT "SPIR-V of ${shader}" VERBATIM)
  list(APPEND QORN_OUTPUT_SHADER_HEADERS ${header})
endforeach()
add_custom_target(qorn_output_shaders DEPENDS ${QORN_OUTPUT_SHADER_HEADERS})
