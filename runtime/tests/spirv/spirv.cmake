qorn_add_test(NAME spirv_fixups_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixups_test.cpp ${SPIRV_TEST_HARNESS}
              LIBS SPIRV-Tools-static LABELS unit TIMEOUT 120)
qorn_add_test(NAME spirv_reflection_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reflection_test.cpp
              LIBS SPIRV-Tools-static LABELS unit TIMEOUT 120)
qorn_add_test(NAME spirv_pool_arrays_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_arrays_test.cpp ${SPIRV_TEST_HARNESS}
              LIBS SPIRV-Tools-static LABELS unit TIMEOUT 120)
qorn_add_test(NAME spirv_int_fetch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/int_fetch_test.cpp ${SPIRV_TEST_HARNESS}
              LIBS SPIRV-Tools-static LABELS unit TIMEOUT 120)
qorn_add_test(NAME spirv_interface_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/interface_test.cpp ${SPIRV_TEST_HARNESS}
              LIBS SPIRV-Tools-static LABELS unit TIMEOUT 120)
qorn_add_test(NAME spirv_float_atomic_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/float_atomic_test.cpp ${SPIRV_TEST_HARNESS}
              LIBS SPIRV-Tools-static LABELS unit TIMEOUT 120)
qorn_add_test(NAME spirv_predicted_inputs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/predicted_inputs_test.cpp
              LIBS SPIRV-Tools-static LABELS unit TIMEOUT 60)
qorn_add_test(NAME spirv_tonemap_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tonemap_test.cpp ${SPIRV_TEST_HARNESS}
              LIBS SPIRV-Tools-static LABELS unit TIMEOUT 120)
qorn_add_test(NAME spirv_xfb_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/xfb_test.cpp ${SPIRV_TEST_HARNESS}
              LIBS SPIRV-Tools-static LABELS unit TIMEOUT 120)
