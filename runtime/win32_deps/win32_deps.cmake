# Libraries the runtime calls, in the Windows cross build. Debian has no mingw builds of zstd,
# SDL2, Dear ImGui or OpenSSL: their headers come from the Linux packages (cmake/WindowsBuild.cmake
# copies them) and the few functions the runtime calls are stood in for here:
# - SHA-1 (shader code keys) through the system's BCrypt: the same digests as libcrypto;
# - zstd frames: refused with an error (no mingw libzstd), so compressed game files and mod
#   calls fail cleanly instead of reading garbage;
# - SDL2: no devices (no game controllers, no virtual pad, no audio devices); the scancode
#   names table is SDL's own list of names;
# - Dear ImGui: no context, so the overlay never draws; the overlay and its menus are left out
#   and stood in for (overlay_absent.cpp: no overlay is made); the display list, which reads
#   SDL's modes, lists none (displays_absent.cpp);
# - dav1d: the decoder does not open (AV1 movies are declined), astcenc: every decode fails
#   (ASTC gets the transcoder's failure path); XXH64 is xxHash's own header implementation;
# - FFmpeg: the movie source reader is left out of this build (nothing calls it yet);
# - libpng: screenshots are written as PNG files with stored deflate blocks.
find_package(Threads REQUIRED)
add_library(qorn_win32_deps STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sha1_bcrypt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zstd_absent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdl_absent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/imgui_absent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overlay_absent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/displays_absent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dav1d_absent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/astcenc_absent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xxhash_impl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/png_stored.cpp)
target_include_directories(qorn_win32_deps SYSTEM PUBLIC ${QORN_WIN_HEADERS} ${QORN_WIN_HEADERS}/imgui)
target_include_directories(qorn_win32_deps PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src ${PROJECT_SOURCE_DIR}/recomp/include)
target_link_libraries(qorn_win32_deps PUBLIC bcrypt ssp)
set(QORN_RT_LIBS Threads::Threads qorn_win32_deps
  synchronization dbghelp psapi powrprof user32 kernel32 ntdll)
