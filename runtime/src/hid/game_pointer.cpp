/*
 * Keeps one pointer record behind a mutex and hands out whole copies.
 */
#include "hid/game_pointer.h"

#include <mutex>

namespace zelk::hid {
namespace {

std::mutex g_mutex;
GamePointer g_pointer;

} // namespace

GamePointer game_pointer() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_pointer;
}

void set_game_pointer(const GamePointer& pointer) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_pointer = pointer;
}

void set_game_pointer_menu_cursor(bool on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Changing one field in place keeps a concurrently written position from being overwritten.
    g_pointer.menu_cursor = on;
}

} // namespace zelk::hid
