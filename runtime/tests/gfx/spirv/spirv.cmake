# One test program per source file; the GPU ones link the lavapipe harness.
foreach(name fixups pool_arrays int_fetch interface float_atomic tonemap xfb)
  qorn_add_test(NAME spirv_${name}_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp ${SPIRV_TEST_HARNESS}
                LIBS SPIRV-Tools-static LABELS unit TIMEOUT 120)
endforeach()
foreach(name reflection predicted_inputs goldens)
  qorn_add_test(NAME spirv_${name}_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp
                LIBS SPIRV-Tools-static LABELS unit TIMEOUT 180)
endforeach()
