# File services: guest paths and host-folder volumes, the .nup reader, the mod folders and the
# RomFS image run under the sanitizers (they reserve no guest memory); the RomFS scenarios
# drive a real tree (tzdata) and real tools (zstd, sha256sum).
qorn_add_test(NAME fs_paths_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_paths_test.cpp
              SANITIZE address;undefined)
qorn_add_test(NAME fs_nup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_nup_test.cpp
              SANITIZE address;undefined)
qorn_add_test(NAME fs_mods_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_mods_test.cpp
              SANITIZE address;undefined)
qorn_add_test(NAME fs_romfs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_romfs_test.cpp TIMEOUT 300
              SANITIZE address;undefined)
qorn_string_concat_restrict(${CMAKE_CURRENT_LIST_DIR}/fs_paths_test.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/fs_romfs_test.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz.cmake OPTIONAL)
# Real IPC messages from guest memory: no sanitizer (the guest range overlaps its shadow).
qorn_add_test(NAME fs_ipc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_ipc_test.cpp TIMEOUT 300)
