# The DLSS answers' compute programs (built-in temporal upscaler, input conversion): GLSL
# compiled to SPIR-V at build time, checked by spirv-val, carried as word arrays
# (gen/gfx/upscale/<name>.spv.h).
find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)
find_program(SPIRV_VAL spirv-val REQUIRED)
set(QORN_UPSCALE_SHADER_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QORN_UPSCALE_SHADER_GEN ${CMAKE_CURRENT_BINARY_DIR}/gen/gfx/upscale)
set(QORN_UPSCALE_SHADER_HEADERS "")
foreach(shader taau.comp dlss_convert.comp temporal_inputs.comp)
  string(REPLACE "." "_" symbol ${shader})
  set(spv ${QORN_UPSCALE_SHADER_GEN}/${shader}.spv)
  set(header ${QORN_UPSCALE_SHADER_GEN}/${shader}.spv.h)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QORN_UPSCALE_SHADER_GEN}
    COMMAND ${GLSLANG_VALIDATOR} -V --target-env vulkan1.3 ${QORN_UPSCALE_SHADER_DIR}/${shader} -o ${spv}
    COMMAND ${SPIRV_VAL} --target-env vulkan1.3 ${spv}
    COMMAND ${GLSLANG_VALIDATOR} -V --target-env vulkan1.3 --vn k_${symbol} ${QORN_UPSCALE_SHADER_DIR}/${shader} -o ${header}
    DEPENDS ${QORN_UPSCALE_SHADER_DIR}/${shader}
    COMMENT "SPIR-V of ${shader}" VERBATIM)
  list(APPEND QORN_UPSCALE_SHADER_HEADERS ${header})
endforeach()
add_custom_target(qorn_upscale_shaders DEPENDS ${QORN_UPSCALE_SHADER_HEADERS})
