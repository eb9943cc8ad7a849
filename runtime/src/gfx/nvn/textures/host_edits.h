#pragma once
// Host texture edits: a host component may name an edit for an ASTC texture and change its
// decoded pixels. Finished edits are kept by (edit id, generation, output format), so the same
// edit is made once however many textures or threads ask for it; a published newer generation
// drops the older results.
#include <cstdint>
#include <vector>

namespace zelk::nvn {
class Texture;

// What the host's id callback sees of a texture.
struct EditDesc {
    uint32_t width = 0, height = 0, levels = 0, block_width = 0, block_height = 0;
    uint8_t srgb = 0;
    const uint8_t* data = nullptr; // the texture's storage
    uint64_t size = 0;
};
struct HostEditCallbacks {
    // The edit for a texture, 0 for none.
    uint64_t (*id_fn)(const EditDesc* desc, void* user) = nullptr;
    // The current edit generation (may be null: generation 0).
    uint64_t (*generation_fn)(void* user) = nullptr;
    // Edits one level's RGBA8 texels in place.
    void (*edit_fn)(uint64_t id, uint32_t level, uint32_t width, uint32_t height, uint8_t* rgba,
                    void* user) = nullptr;
    void* user = nullptr;
};

// Installs the host's callbacks (null, or a block without id_fn, removes them).
void set_host_edit_callbacks(const HostEditCallbacks* callbacks);
// Copies the block out; false when none is installed.
bool host_edit_callbacks(HostEditCallbacks* out);

struct EditKey {
    uint64_t id = 0, generation = 0;
};
// The edit the host names for this content ({0, 0} without callbacks or without an edit).
EditKey host_edit_id(const Texture& texture, const uint8_t* data);
// Lets the host edit one level's pixels.
void host_edit_pixels(uint64_t id, uint32_t level, uint32_t width, uint32_t height, uint8_t* rgba);

// A finished edit's data (true), or the claim of it: false means the caller makes the edit and
// then publishes or cancels it (*claimed tells it apart from a wait that ran out). Waits for
// another thread's claim up to wait_ms; then false, and the caller prepares without the edit.
inline constexpr uint32_t kEditWaitMs = 10000;
bool await_edit(EditKey key, int32_t variant, std::vector<uint8_t>& out, uint32_t wait_ms = kEditWaitMs,
                bool* claimed = nullptr);
void publish_edit(EditKey key, int32_t variant, std::vector<uint8_t> data, double ms);
void cancel_edit(EditKey key, int32_t variant);
void mark_texture_edited(const Texture& texture);
bool texture_was_edited(uint32_t texture_id);

struct EditStats {
    uint64_t entries = 0, hits = 0, publishes = 0, edited_textures = 0;
    double last_edit_ms = 0;
};
EditStats host_edit_stats();
// Drops every entry and the edited set (tests, a new host).
void reset_host_edits();

// [nvn] tex_edit_quality: the BC7 preset of edited textures, default 1, clamped to 0..6.
int tex_edit_quality();
int clamp_tex_edit_quality(int64_t value);

} // namespace zelk::nvn
