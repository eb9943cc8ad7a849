#include "gfx/nvn/replay/dispatch_images.h"

#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_share.h"

#include <algorithm>

namespace zelk::nvn {

bool dispatch_storage_images(ReplayState& rs, const ProgLayout* layout, std::vector<DispatchImage>& out) {
    if (!layout || layout->uses_pools) return false; // pool-array images cannot be listed
    const size_t first = out.size();
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        switch (layout->bindings[i].descriptor_type) {
        case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
        case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
            continue; // read only
        case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
            break;
        default:
            return false;
        }
        const ResolvedTexture& r = resolve_image(rs, layout, i);
        if (!r.texture) return false;
        const gpu::TexGpu* g = ensure_texture_gpu(r.texture);
        if (!g || !g->image.image || !(g->usage & VK_IMAGE_USAGE_STORAGE_BIT)) return false;
        DispatchImage e{r.texture, 0, 0};
        if (r.has_view && r.view.has_levels) e.base_level = uint32_t(std::max(0, int32_t(r.view.base_level)));
        if (r.has_view && r.view.has_layers) e.base_layer = uint32_t(std::max(0, int32_t(r.view.min_layer)));
        out.push_back(e);
    }
    return out.size() > first;
}

std::vector<std::string> program_name_tokens(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char ch : text + ",") {
        if (ch == ' ' || ch == ',' || ch == ';') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += char(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        }
    }
    return out;
}

const std::string* listed_prefix(const std::vector<std::string>& tokens, const std::string& name) {
    for (const std::string& t : tokens)
        if (name.compare(0, t.size(), t) == 0) return &t;
    return nullptr;
}

uint64_t dispatch_frame() {
    return gpu_counters()[kCntPresents];
}

bool same_texture_storage(const Texture* a, const Texture* b) {
    return a && b && (a == b || (a->gpu && a->gpu == b->gpu));
}

} // namespace zelk::nvn
