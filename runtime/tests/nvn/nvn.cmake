# NVN entry points. The shell, device and pool tests call entry points through their thunks;
# the shell test also runs a real guest thread (guest memory, no sanitizer). The object model
# reserves no guest memory and runs under AddressSanitizer; the pool registry's stress runs
# under ThreadSanitizer with the pool sources built into the test.
set(nvn_src ${PROJECT_SOURCE_DIR}/runtime/src/gfx/nvn)
qorn_add_test(NAME nvn_shell_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp)
qorn_add_test(NAME nvn_object_model_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/object_model_test.cpp
              SANITIZE address;undefined)
qorn_add_test(NAME nvn_device_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_test.cpp)
qorn_add_test(NAME nvn_pools_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pools_test.cpp)
