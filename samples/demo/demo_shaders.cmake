# The demo's shaders as the set-up leaves them: a cache folder in the run folder
# (shader_cache/spirv: one "<key>.spv" per shader and results.tsv) and the code blocks the
# guest hands to nvnProgramSetShaders (a generated header).
find_program(DEMO_GLSLANG glslangValidator REQUIRED)
set(DEMO_SHADER_HEADER ${CMAKE_CURRENT_BINARY_DIR}/generated/demo_shader_blocks.h)
set(DEMO_SHADER_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shaders/demo.vert ${CMAKE_CURRENT_SOURCE_DIR}/shaders/demo.frag
    ${CMAKE_CURRENT_SOURCE_DIR}/shaders/demo.comp ${CMAKE_CURRENT_SOURCE_DIR}/shaders/draw.vert
    ${CMAKE_CURRENT_SOURCE_DIR}/shaders/draw.frag
    ${CMAKE_CURRENT_SOURCE_DIR}/shaders/fill.comp ${CMAKE_CURRENT_SOURCE_DIR}/shaders/bank.comp)
add_custom_command(
  OUTPUT ${DEMO_SHADER_HEADER} ${CMAKE_CURRENT_BINARY_DIR}/shader_cache/spirv/results.tsv
  COMMAND ${CMAKE_COMMAND} -DGLSLANG=${DEMO_GLSLANG} -DSHADER_DIR=${CMAKE_CURRENT_SOURCE_DIR}/shaders
          -DCACHE_DIR=${CMAKE_CURRENT_BINARY_DIR}/shader_cache/spirv -DHEADER=${DEMO_SHADER_HEADER}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/build_demo_shaders.cmake
  DEPENDS ${DEMO_SHADER_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/build_demo_shaders.cmake
  COMMENT "Demo shaders: SPIR-V named by code key, results.tsv")
add_custom_target(demo_shaders DEPENDS ${DEMO_SHADER_HEADER})
add_dependencies(demo_title demo_shaders)
target_include_directories(demo_title PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
