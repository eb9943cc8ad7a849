# Code mods: four small mods built here as real shared libraries (plain C against the public
# mod API header), loaded from a scratch mods folder, started through the hook registry's own
# entry export; the zstd pair is checked against the zstd program. No test reserves guest
# memory, but the mods are loaded into the test process, so the sanitizers stay off.
set(qorn_test_mods accept decline noinit early)
foreach(m ${qorn_test_mods})
  add_library(qorn_test_mod_${m} MODULE ${CMAKE_CURRENT_LIST_DIR}/test_mods/mod_${m}.c)
  target_include_directories(qorn_test_mod_${m} PRIVATE ${PROJECT_SOURCE_DIR}/runtime/include
                             ${PROJECT_SOURCE_DIR}/recomp/include)
  target_compile_options(qorn_test_mod_${m} PRIVATE -Wall -Wextra -Werror)
  set_target_properties(qorn_test_mod_${m} PROPERTIES PREFIX "" OUTPUT_NAME ${m} C_STANDARD 11
                        C_VISIBILITY_PRESET hidden
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/test_mods)
endforeach()

qorn_add_test(NAME mods_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mods_test.cpp)
foreach(m ${qorn_test_mods})
  add_dependencies(mods_test qorn_test_mod_${m})
endforeach()
target_include_directories(mods_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/test_mods)
target_compile_definitions(mods_test PRIVATE QORN_TEST_MOD_DIR="${CMAKE_CURRENT_BINARY_DIR}/test_mods")
