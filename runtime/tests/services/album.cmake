# Album photos through "caps:su" over real IPC: names, sizes, reply bytes, 24-bit RGB per pngcheck.
qorn_add_test(NAME services_album_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/album_test.cpp)
