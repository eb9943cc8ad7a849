#pragma once
// Graphics detail: reflections, ambient occlusion, crowd and scenery detail lowered by editing
// the game's MessagePack graphics settings as they load from the RomFS. Values are rewritten in
// place at their own encoded size, so a file never changes length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::services::fs {
struct FileEditContext;
}

namespace zelk::port {

struct GraphicsDetail {
    int reflections = 0; // 0 full, 1 reduced (8 rays), 2 off
    bool ambient_occlusion = true;
    bool crowd_reduced = false;
    bool scenery_reduced = false;
};
GraphicsDetail read_graphics_detail();
void graphics_detail_settings();

struct MsgpackLeaf {
    std::vector<std::string> path;
    size_t offset = 0;
    uint8_t type = 0;
};
bool scan_msgpack(const uint8_t* bytes, size_t size, std::vector<MsgpackLeaf>* leaves);
bool scale_msgpack_number(uint8_t* bytes, size_t offset, uint8_t type, double factor);

// The editors, with the detail they apply (the registered ones use the start-up record).
void edit_graphics_settings_file(services::fs::FileEditContext* ctx, void* user);
void edit_lod_presets(services::fs::FileEditContext* ctx, void* user);
void set_graphics_detail_for_test(const GraphicsDetail& detail);

std::string graphics_detail_summary();

} // namespace zelk::port
