/*
 * Keeps three process-wide callbacks in atomics and calls whichever is set, so that senders and
 * listeners need no lock between them. Each pointer is loaded once into a local, and the test and
 * the call use that same value even if another thread replaces it.
 */
#include "gfx/nvn/textures/texture_notices.h"

#include <atomic>

namespace zelk::nvn {
namespace {

// Read by the texture workers and the render thread.
std::atomic<void (*)(Texture*)> g_image_changed{nullptr};
std::atomic<void (*)(Texture*, uint32_t)> g_layout_changed{nullptr};
std::atomic<TextureReadNotice> g_texture_read{nullptr};

} // namespace

void set_texture_notices(const TextureNotices& notices) {
    // Two separate stores: a notice sent in between can meet the new first callback and the old
    // second one.
    g_image_changed.store(notices.image_changed, std::memory_order_release);
    g_layout_changed.store(notices.layout_changed, std::memory_order_release);
}

void notify_texture_changed(Texture* texture) {
    if (auto changed = g_image_changed.load(std::memory_order_acquire)) changed(texture);
}

void notify_texture_layout(Texture* texture, uint32_t layout) {
    if (auto changed = g_layout_changed.load(std::memory_order_acquire)) changed(texture, layout);
}

void set_texture_read_notice(TextureReadNotice notice) {
    g_texture_read.store(notice, std::memory_order_release);
}

void notify_texture_read(ReplayState& rs, Texture* texture) {
    if (auto read = g_texture_read.load(std::memory_order_acquire)) read(rs, texture);
}

} // namespace zelk::nvn
