#pragma once
// What a texture's image tells the bindless pool arrays above it (bind/pool_array_sets): a
// remade image (its old views go from the rows that hold it) and a layout change (a texture
// that left its sampled layout is prepared again before a draw samples it through a pool). The
// pool arrays fill the notices when they make their writer; until then nobody listens and a
// notice does nothing. Any thread.
//
// And what the memory above is told before a texture's storage is read for an upload (on the
// render thread, in the replay): compute output over that storage is copied back first. The back
// end's start fills it (gfx/nvn/start/back_end_hooks.h); unset, nothing is copied back.
#include <cstdint>

namespace zelk::nvn {

class Texture;
struct ReplayState;

struct TextureNotices {
    void (*image_changed)(Texture* texture) = nullptr;
    void (*layout_changed)(Texture* texture, uint32_t layout) = nullptr;
};
void set_texture_notices(const TextureNotices& notices);

void notify_texture_changed(Texture* texture);
void notify_texture_layout(Texture* texture, uint32_t layout);

using TextureReadNotice = void (*)(ReplayState& rs, Texture* texture);
void set_texture_read_notice(TextureReadNotice notice);
// Before reading a texture's storage.
void notify_texture_read(ReplayState& rs, Texture* texture);

} // namespace zelk::nvn
