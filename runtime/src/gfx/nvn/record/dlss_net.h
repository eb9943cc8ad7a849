#pragma once
// The host objects behind NVN's DLSS extension: a network made from the game's builder, and one
// recorded evaluation holding the network, the five textures with their views and a copy of the
// game's parameters. The upscaler side keeps its GPU state per network in `gpu`.
#include "gfx/nvn/api/cmd_list.h"
#include "gfx/nvn/api/nvn_object.h"
#include "gfx/nvn/record/dlss_objects.h"
#include "gfx/nvn/textures/texture.h"

#include <atomic>
#include <cstdint>

namespace zelk::nvn {

class DlssNet : public Obj {
  public:
    static constexpr uint32_t kType = kTypeDlss;
    DlssNet() : Obj(kType) {}
    // Frees the GPU state through its deleter; an exception from it ends the process.
    ~DlssNet() override;

    uint32_t id = 0;
    int32_t flags = 0, method = 0, preset = 0;
    int32_t max_entries = 1;
    int32_t initial_width = 0, initial_height = 0;
    std::atomic<int32_t> output_width{0}, output_height{0};
    uint64_t texture_pool = 0;
    int32_t texture_ids[DlssBuilderOffsets::kTextureIds] = {};
    void* gpu = nullptr;
    void (*gpu_deleter)(void*) = nullptr;
};

// The five textures of an evaluation, in the order of the parameters block.
enum DlssInput : int { kDlssColour = 0, kDlssOutput, kDlssMotion, kDlssDepth, kDlssMask, kDlssInputs };

class DlssEval : public Obj {
  public:
    static constexpr uint32_t kType = kTypeDlss;
    DlssEval() : Obj(kType) {}

    Ref<DlssNet> net;
    Ref<Texture> textures[kDlssInputs];
    TextureViewDesc views[kDlssInputs] = {};
    bool has_view[kDlssInputs] = {};
    uint8_t params[DlssParameterOffsets::size] = {};
    int32_t net_width = 0, net_height = 0;

    template <class T> T param(uint64_t offset) const {
        T v;
        std::memcpy(&v, params + offset, sizeof v);
        return v;
    }
};

// The live network a game struct names (a counted reference), or null.
Ref<DlssNet> find_dlss_net(uint64_t network);
void release_dlss_net(uint64_t network);
bool resize_dlss_net(uint64_t network, int32_t width, int32_t height);
// The evaluation of a parameters block over a live network (textures taken, parameters copied),
// or null when the colour or output texture is missing.
Ref<DlssEval> make_dlss_eval(Ref<DlssNet> net, uint64_t params);
// The NVN device's window origin mode.
uint32_t window_origin_mode();

// The entry points of the DLSS family (network builder, network, parameters, the evaluation).
void register_dlss_procs();

} // namespace zelk::nvn
