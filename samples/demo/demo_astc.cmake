# The demo's ASTC textures as a game ships them, made at build time: images drawn by
# tools/astc_test_images.py, compressed with the astcenc program and decoded again as the
# reference (a generated header).
find_program(DEMO_ASTCENC astcenc REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(DEMO_ASTC_HEADER ${CMAKE_CURRENT_BINARY_DIR}/generated/demo_astc_textures.h)
add_custom_command(
  OUTPUT ${DEMO_ASTC_HEADER}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_demo_astc.py ${DEMO_ASTCENC}
          ${PROJECT_SOURCE_DIR}/tools/astc_test_images.py ${CMAKE_CURRENT_BINARY_DIR}/astc_textures ${DEMO_ASTC_HEADER}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_demo_astc.py ${PROJECT_SOURCE_DIR}/tools/astc_test_images.py
  COMMENT "Demo ASTC textures: astcenc -cl and -dl")
add_custom_target(demo_astc_textures DEPENDS ${DEMO_ASTC_HEADER})
add_dependencies(demo_title demo_astc_textures)
