#pragma once
// The NVN window host object as far as its initialiser needs it: the textures it presents
// from, its present interval, the acquire counter, the crop and the builder's settings.
#include "gfx/nvn/api/nvn_object.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace zelk::nvn {

// A builder's settings that do not fit in its 64 bytes.
struct WindowBuilderExtras {
    int32_t color_space = -1;
    bool display_metadata_set = false;
    bool content_metadata_set = false;
    float display_metadata[10] = {};
    float content_metadata[2] = {};
};

// The game's 64-byte window builder.
struct WindowBuilder {
    uint64_t device;
    uint64_t native_window;
    uint64_t textures[4];
    int32_t texture_count;
    int32_t present_interval;
    int32_t active_textures;
    uint32_t reserved;
};
static_assert(sizeof(WindowBuilder) == 64, "window builders are 64 bytes");

inline constexpr int kMaxWindowTextures = 4;

class Window : public Obj {
  public:
    static constexpr uint32_t kType = kTypeWindow;
    Window() : Obj(kType) {}
    std::vector<Ref<Obj>> textures;
    int32_t present_interval = 1;
    int32_t active_textures = 0;
    int32_t next_index = 0;                         // the acquire's counter
    int32_t crop[4] = {};                           // x, y, width, height; width 0 shows the whole texture
    uint64_t slot_serials[kMaxWindowTextures] = {}; // the submission serial at each slot's last present
    uint64_t native_window = 0;
    WindowBuilderExtras extras;
};

// nvnWindowInitialize's body: false for a null window struct.
bool init_window(uint64_t window_struct, uint64_t builder);
// The window leaves "nvn.windows" and "nvn.window_textures" (Finalize, or initialising over it).
void uncount_window(const Window& w);
// The two gauges show from the start, at zero.
void register_window_gauges();

// The side entry of a builder (the default record until the builder's setters store one).
WindowBuilderExtras window_builder_extras(uint64_t builder);
void update_window_builder_extras(uint64_t builder, const std::function<void(WindowBuilderExtras&)>& change);
void clear_window_builder_extras(uint64_t builder);

// The colour space and HDR metadata setters and getters of windows and their builders; the
// window's go to the picture output as the game sets them.
void register_window_hdr_procs();
// What nvnWindowInitialize passes on: the builder's colour space and metadata, when any was set.
void publish_window_hdr(const WindowBuilderExtras& extras);

} // namespace zelk::nvn
