/*
 * Lets an input-layer callback replace the pixels of small button-prompt textures. The callback
 * and its user pointer are kept as a pair under one mutex; render_prompt_glyph calls them and
 * encodes the result, while a change of callback sends the matching textures back for preparation.
 */
#include "gfx/nvn/textures/prompt_textures.h"

#include "gfx/nvn/textures/astc_output.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "hid/prompt_icons.h"

#include <mutex>

namespace zelk::nvn {
namespace {

struct GlyphHook {
    std::mutex mutex;
    PromptGlyphFn fn = nullptr;
    void* user = nullptr;
};
GlyphHook& hook() {
    static GlyphHook* h = new GlyphHook;
    return *h;
}

constexpr uint32_t kBc7Srgb = 146;

} // namespace

void set_prompt_glyph_callback(PromptGlyphFn fn, void* user) {
    {
        GlyphHook& h = hook();
        std::lock_guard lock(h.mutex);
        h.fn = fn;
        h.user = user;
    }
    // Runs after the new pair is stored and the mutex released, so textures prepared from here on
    // see the new callback.
    refresh_prompt_textures();
}

bool prompt_glyph_texture(const TextureLayout& layout, int32_t samples) {
    const NvnFormatInfo* row = layout.format_row;
    return layout.valid && row && row->vk_format == kBc7Srgb && layout.level_count == 1 &&
           layout.layer_count == 1 && !layout.levels.empty() && layout.levels[0].depth == 1 &&
           layout.width <= 128 && layout.height <= 128 && samples <= 1;
}

bool render_prompt_glyph(const Texture& t, const uint8_t* storage, uint32_t width, uint32_t height,
                         std::vector<uint8_t>& out) {
    PromptGlyphFn fn;
    void* user;
    {
        GlyphHook& h = hook();
        std::lock_guard lock(h.mutex);
        // Both are copied under one lock, so a function is never paired with another's user
        // pointer, and the callback runs without the mutex.
        fn = h.fn;
        user = h.user;
    }
    if (!fn || !storage || !width || !height) return false;
    std::vector<uint8_t> rgba(size_t(width) * height * 4);
    if (!fn(GlyphDesc{width, height, storage, t.storage_size}, rgba.data(), user)) return false;
    // The caller must have sized out for the encoded blocks: it is filled, not resized here.
    return encode_bc7_image(width, height, rgba.data(), 5, out.data(), out.size(), nullptr);
}

void refresh_prompt_textures() {
    std::vector<Ref<Texture>> found;
    // The range spans all addresses. The walk only gathers references, which keep the textures
    // alive until they are marked below.
    for_each_texture_overlapping(0, UINT64_MAX, [&](Texture& t) {
        if (t.finalized.load(std::memory_order_acquire)) return;
        if (prompt_glyph_texture(compute_texture_layout(t.desc), t.desc.samples))
            found.push_back(Ref<Texture>::share(&t));
    });
    for (Ref<Texture>& t : found)
        texture_written(t.get());
}

void install_prompt_texture_refresh() {
    // The static's initializer runs once, even when threads call this together.
    static const bool done = [] {
        hid::set_refresh_prompt_textures(refresh_prompt_textures);
        return true;
    }();
    (void)done;
}

} // namespace zelk::nvn
