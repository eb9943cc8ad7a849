// The replay trace: frame selection, the per-draw lines, the guarded reads of indices and
// attributes, colour-target snapshots and the draw log.
#include "gfx/nvn/be/replay_trace.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/be/barriers.h"
#include "gfx/nvn/be/draw_key.h"
#include "gfx/nvn/be/draw_tables.h"
#include "gfx/nvn/be/gpu_context.h"
#include "gfx/nvn/be/gpu_state.h"
#include "gfx/nvn/be/replay_draw.h"
#include "gfx/nvn/be/replay_state.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/picture/png_file.h"
#include "gfx/vk_memory.h"
#include "guest/memory_regions.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace zelk::nvn::be {
namespace {

// Everything trace_select needs to decide whether a submission is traced, plus the numbering of
// its draws. The settings are loaded when read is false, so assigning a fresh Selection is enough
// to have them loaded again and the timers restarted.
struct Selection {
    bool read = false;
    // The main traced frame; -1 means none. The frame, shader, timer and request triggers share
    // this field, so a later trigger replaces the earlier choice, while the entries of extra stay.
    int64_t frame = -1;
    std::vector<int64_t> extra;
    std::string after_fs;
    int64_t min_sec = 0;
    // fs_seen is set by a draw and triggered by a later trace_select; together they make the
    // shader trigger fire once.
    bool fs_seen = false, triggered = false;
    uint64_t fs_seen_frame = 0;
    int64_t trace_sec = 0;
    uint64_t sec_start = 0;
    bool sec_done = false;
    // Zero means the waiting time has not begun. It begins at the first draw that reaches the
    // check, not when the settings are loaded.
    uint64_t first_check_ns = 0;
    bool active = false;
    uint64_t current = 0;
    uint32_t draw_number = 0;
};
Selection g_sel;
// The one piece of selection state that other threads may write, hence atomic; g_sel has no
// synchronisation of its own.
std::atomic<bool> g_request{false};

// Reads a whole decimal string and gives 0 for an empty one or one with trailing text: "12" gives
// 12, "12x" gives 0. A bad list item therefore counts as number 0 rather than being dropped.
int64_t parse_number(const std::string& s) {
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    return end && *end == 0 && !s.empty() ? v : 0;
}

struct SnapRules {
    bool read = false;
    std::vector<int64_t> draws;
    std::vector<std::string> fs;
    std::vector<std::string> draw_log_vs;
};
// The lists are parsed on first use and then kept; reset_trace_selection replaces g_sel and leaves
// these alone.
SnapRules& snap_rules() {
    static SnapRules r;
    if (!r.read) {
        r.read = true;
        for (const std::string& d : split_trace_list(get_string("nvn", "trace_snap", ""), false)) r.draws.push_back(parse_number(d));
        r.fs = split_trace_list(get_string("nvn", "trace_snap_fs", ""), false);
        r.draw_log_vs = split_trace_list(get_string("nvn", "draw_log_vs", ""), false);
    }
    return r;
}

// Matches by prefix: entry "ab" accepts key "abcd", while a key shorter than the entry fails. An
// empty entry would accept any key, which is why the lists are split without empty items.
bool prefixed(const std::vector<std::string>& entries, const std::string& key) {
    for (const std::string& e : entries)
        if (key.compare(0, e.size(), e) == 0) return true;
    return false;
}

// Null when the stage has no shader. The trace prints stages 0, 1 and 2 as vs, fs and gs.
const ShaderInfo* stage_shader(int stage) { return draw_state().program_key[stage]; }
std::string stage_key(int stage) {
    const ShaderInfo* s = stage_shader(stage);
    return s && !s->key.empty() ? s->key : "-";
}

// One pending read-back of a colour target, written at the next present.
struct PendingSnapshot {
    int32_t draw = 0;
    std::string path;
    std::string description;
    // Owned by this record until flush_snapshots frees it.
    gfx::Buffer buffer;
    // Serial of the frame that recorded the copy; the buffer's bytes may be read once wait_serial
    // has succeeded for it.
    uint64_t serial = 0;
    uint32_t width = 0, height = 0;
    bool bgra = false;
};
// Filled while draws are replayed and emptied by flush_snapshots.
std::vector<PendingSnapshot> g_pending;

// Formats the snapshot copies as 8-bit RGBA rows: their name and whether red and blue swap.
struct SnapFormat {
    uint32_t vk;
    const char* name;
    bool bgra;
};
// Each format here takes four bytes a texel, which the buffer size and the PNG conversion rely on.
// A format of another size cannot simply be added.
constexpr SnapFormat kSnapFormats[] = {
    {VK_FORMAT_R8G8B8A8_UNORM, "rgba8", false},
    {VK_FORMAT_R8G8B8A8_SRGB, "rgba8_srgb", false},
    {VK_FORMAT_B8G8R8A8_UNORM, "bgra8", true},
    {VK_FORMAT_B8G8R8A8_SRGB, "bgra8_srgb", true},
};
const SnapFormat* snap_format(uint32_t vk) {
    for (const SnapFormat& f : kSnapFormats)
        if (f.vk == vk) return &f;
    return nullptr;
}

// Copies level 0, layer 0 of the target into a host buffer of the current frame.
void snap_texture(Texture* texture, int32_t draw) {
    ReplayState& rs = replay_state();
    if (!texture || !texture->gpu || !rs.frame) return;
    gpu::TexGpu& g = *texture->gpu;
    const SnapFormat* f = snap_format(g.format);
    // An undefined layout means there are no contents to preserve, and Vulkan does not copy
    // multisampled images to buffers, so such targets are skipped without a log line.
    if (!g.image.image || !f || g.current_layout == VK_IMAGE_LAYOUT_UNDEFINED || g.samples != 1 || !g.device) return;
    PendingSnapshot p;
    // Rows are packed without padding: a 1280x720 target needs 1280 * 720 * 4 = 3686400 bytes.
    if (gfx::alloc_buffer(*g.device, uint64_t(g.width) * g.height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK,
                          p.buffer, "nvn snapshot") != 0)
        return;
    // Kept before the transition so the image can be returned to the layout the following commands
    // expect.
    const uint32_t layout = g.current_layout;
    transition_texture(texture, *rs.frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // The zeroed row length and image height tell Vulkan that the buffer rows are tightly packed,
    // matching the size allocated above.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {g.width, g.height, 1};
    gfx::vk_entry_points.vkCmdCopyImageToBuffer(rs.frame->cmd, g.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, p.buffer.buffer, 1,
                                                &region);
    // Waiting for the serial does not by itself make the copied bytes visible to the CPU; this
    // barrier from copy write to host read does.
    memory_barrier(rs.frame->cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                   VK_ACCESS_2_HOST_READ_BIT);
    transition_texture(texture, *rs.frame, layout);
    p.draw = draw;
    p.serial = rs.frame->serial;
    p.width = g.width;
    p.height = g.height;
    p.bgra = f->bgra;
    // Draw 12 writing texture 7 in rgba8 gives "snap_d12_t7_rgba8.png".
    p.path = "snap_d" + std::to_string(draw) + "_t" + std::to_string(texture->id) + "_" + f->name + ".png";
    p.description = "t" + std::to_string(texture->id) + " " + std::to_string(g.width) + "x" + std::to_string(g.height) + " " + f->name;
    g_pending.push_back(std::move(p));
}

void draw_line(uint32_t mode, bool indexed) {
    ReplayState& rs = replay_state();
    // Counted before printing, so the first draw is 1. snap_after_draw later compares this same
    // value with the trace_snap list.
    ++g_sel.draw_number;
    const BufBinding& ubo0 = rs.uniform[0][0];
    log_message(LOG_INFO, "nvn.trace", "draw #%d vs %s fs %s gs %s mode %d idx %d | rt %u targets%s | ubo0 %llx/%llu",
                int(g_sel.draw_number), stage_key(0).c_str(), stage_key(1).c_str(), stage_key(2).c_str(), int(mode), indexed ? 1 : 0,
                rs.color_count, rs.depth.texture ? " + depth" : "", (unsigned long long)ubo0.address,
                (unsigned long long)ubo0.size);
}

// trace_after_fs: the frame after the first draw with that fragment shader is traced.
void note_fs_sighting() {
    Selection& s = g_sel;
    if (s.after_fs.empty() || s.triggered || s.fs_seen || !stage_shader(1)) return;
    // The clock starts at the first draw that has a fragment shader while the trigger is still
    // waiting.
    if (!s.first_check_ns) s.first_check_ns = now_ns();
    // With trace_min_sec at 5, matches during the first five seconds after that draw are ignored.
    // A negative setting counts as zero, since the cast to unsigned would otherwise make it
    // enormous.
    if (now_ns() - s.first_check_ns < uint64_t(std::max<int64_t>(s.min_sec, 0)) * 1000000000ull) return;
    if (stage_shader(1)->key.compare(0, s.after_fs.size(), s.after_fs) != 0) return;
    s.fs_seen = true;
    // Tracing cannot start in the middle of a frame, so the number is stored and trace_select acts
    // on a later one.
    s.fs_seen_frame = s.current;
}

// Runs for untraced draws as well, because both the shader trigger and the draw log must see draws
// outside the traced frame.
void draw_log(bool indexed, uint32_t count, uint32_t instances) {
    note_fs_sighting();
    const SnapRules& r = snap_rules();
    if (r.draw_log_vs.empty() || !stage_shader(0) || !prefixed(r.draw_log_vs, stage_shader(0)->key)) return;
    const ReplayState& rs = replay_state();
    const BufBinding* u = rs.uniform[0];
    log_message(LOG_INFO, "nvn.drawlog", "frame %lld vs %s fs %s %s count %u instances %u ubo %llx/%llu %llx/%llu %llx/%llu %llx/%llu",
                (long long)g_sel.current, stage_key(0).c_str(), stage_key(1).c_str(), indexed ? "indexed" : "arrays", count, instances,
                (unsigned long long)u[0].address, (unsigned long long)u[0].size, (unsigned long long)u[1].address,
                (unsigned long long)u[1].size, (unsigned long long)u[2].address, (unsigned long long)u[2].size,
                (unsigned long long)u[3].address, (unsigned long long)u[3].size);
}

// The first attributes with a bound stream, as (attribute, word) pairs.
struct TracedAttrib {
    uint32_t index, word;
};
std::vector<TracedAttrib> traced_attributes() {
    const ReplayState& rs = replay_state();
    std::vector<TracedAttrib> out;
    for (uint32_t a = 0; a < rs.attrib_count && a < 16 && out.size() < 3; ++a) {
        // Bits 8 to 11 of the word select the stream, the low byte is the format and the bits from
        // 14 up are the byte offset. For example, 0x30214 means format 0x14, stream 2, offset 12.
        const uint32_t stream = (rs.attribs[a] >> 8) & 15;
        if (rs.vertex[stream].address) out.push_back({a, rs.attribs[a]});
    }
    return out;
}

} // namespace

std::vector<std::string> split_trace_list(const std::string& text, bool keep_empty) {
    std::vector<std::string> out;
    size_t at = 0;
    // The test includes at == size so that a trailing comma yields a last empty item: "a," gives
    // "a" and then "", after which at becomes 3 and the loop ends.
    while (at <= text.size()) {
        const size_t end = std::min(text.find(',', at), text.size());
        std::string item = text.substr(at, end - at);
        if (!item.empty() || keep_empty) out.push_back(item);
        at = end + 1;
    }
    // The loop leaves one empty item for an empty text when keep_empty is set. Clearing it lets an
    // unset trace_frame leave the frame at -1 instead of selecting frame 0.
    if (text.empty()) out.clear();
    return out;
}

// Sets a flag that the next trace_select consumes; several requests before that merge into one.
void request_trace() { g_request.store(true, std::memory_order_release); }

// Applies the triggers in a fixed order: shader sighting, elapsed time, then the request. Each
// overwrites the main frame, so the request wins when several fire together.
void trace_select(uint64_t frame) {
    Selection& s = g_sel;
    s.current = frame;
    if (!s.read) {
        s.read = true;
        // Empty items are kept because position matters: "100,200,300" makes 100 the main frame
        // and puts 200 and 300 in extra.
        const std::vector<std::string> items = split_trace_list(get_string("nvn", "trace_frame", ""), true);
        for (size_t i = 0; i < items.size(); ++i) {
            const int64_t n = parse_number(items[i]);
            if (i == 0) s.frame = n;
            else s.extra.push_back(n);
        }
        s.after_fs = get_string("nvn", "trace_after_fs", "");
        s.min_sec = get_int("nvn", "trace_min_sec", 0);
        s.trace_sec = get_int("nvn", "trace_sec", 0);
        s.sec_start = now_ns();
    }
    // Strictly later than the sighting: a shader seen in frame 40 starts the trace at the first
    // submission numbered 41 or more.
    if (!s.after_fs.empty() && s.fs_seen && !s.triggered && frame > s.fs_seen_frame) {
        s.triggered = true;
        s.frame = int64_t(frame);
    }
    if (s.trace_sec > 0 && !s.sec_done && now_ns() - s.sec_start >= uint64_t(s.trace_sec) * 1000000000ull) {
        s.sec_done = true;
        s.frame = int64_t(frame);
    }
    // The exchange clears the flag as it reads it. A request noticed at frame 100 selects 101, so
    // a frame already under way is not traced from its middle.
    if (g_request.exchange(false, std::memory_order_acq_rel)) s.frame = int64_t(frame) + 1;
    // The sign test comes first because -1 converted to unsigned would be the largest frame
    // number.
    s.active = (s.frame >= 0 && uint64_t(s.frame) == frame) ||
               std::find(s.extra.begin(), s.extra.end(), int64_t(frame)) != s.extra.end();
    if (s.active) {
        s.draw_number = 0;
        log_message(LOG_INFO, "nvn.trace", "---- frame %lld ----", (long long)frame);
    }
}

bool trace_active() { return g_sel.active; }

void reset_trace_selection() {
    g_sel = Selection{};
    g_request.store(false, std::memory_order_relaxed);
}

bool trace_read_index(uint64_t index_address, uint32_t type, uint32_t i, uint32_t* out) {
    const uint32_t size = index_size_bytes(type);
    if (!size || !index_address) return false;
    // The product is formed in 64 bits so a large index cannot wrap. With two-byte indices at
    // 0x1000, index 3 is read from 0x1006.
    const uint64_t at = index_address + uint64_t(i) * size;
    if (!mem::guest_range_mapped(at, size)) return false;
    uint32_t v = 0;
    // Copies just the index's own bytes into a zeroed word, which widens narrow indices with zeros
    // on a little-endian host and needs no alignment.
    std::memcpy(&v, reinterpret_cast<const void*>(at), size);
    *out = v;
    return true;
}

// Finds the vertex's bytes from the packed word and copies up to three floats. On failure out is
// left untouched.
bool trace_read_attribute(uint32_t word, uint64_t stream_address, uint32_t stride, uint32_t vertex, float out[3]) {
    uint32_t vk = 0;
    bool integer = false;
    if (!vertex_format(word & 0xFF, &vk, &integer)) return false;
    // The four-component format is listed with 3 because out has room for three values; the fourth
    // is not read.
    static constexpr struct {
        uint32_t vk, components;
    } kFloatFormats[] = {{VK_FORMAT_R32_SFLOAT, 1}, {VK_FORMAT_R32G32_SFLOAT, 2}, {VK_FORMAT_R32G32B32_SFLOAT, 3},
                         {VK_FORMAT_R32G32B32A32_SFLOAT, 3}};
    uint32_t n = 0;
    for (const auto& f : kFloatFormats)
        if (f.vk == vk) n = f.components;
    if (!n || !stream_address) return false;
    // Stream start, whole vertices, then the attribute's offset: vertex 2 with stride 32 and
    // offset 12 is read 76 bytes in.
    const uint64_t at = stream_address + uint64_t(vertex) * stride + (word >> 14);
    if (!mem::guest_range_mapped(at, 4ull * n)) return false;
    out[0] = out[1] = out[2] = 0;
    std::memcpy(out, reinterpret_cast<const void*>(at), 4ull * n);
    return true;
}

void trace_draw_arrays(uint32_t mode, uint32_t vertices, uint32_t instances, uint32_t first) {
    draw_log(false, vertices, instances);
    if (!g_sel.active) return;
    draw_line(mode, false);
    log_message(LOG_INFO, "nvn.trace", "    vertices %u instances %u first %u", vertices, instances, first);
}

void trace_draw_elements(uint32_t mode, uint32_t count, uint32_t type, uint32_t instances, int32_t base_vertex, uint32_t base_instance,
                         uint64_t index_address) {
    draw_log(true, count, instances);
    if (!g_sel.active) return;
    draw_line(mode, true);
    log_message(LOG_INFO, "nvn.trace", "    indexed: count %u type %d instances %u base_vertex %d base_instance %u index address %llx",
                count, int(type), instances, base_vertex, base_instance, (unsigned long long)index_address);
    const ReplayState& rs = replay_state();
    const std::vector<TracedAttrib> attrs = traced_attributes();
    // Adds the base in 64 bits before narrowing: index 5 with base -2 is vertex 3. A negative sum
    // wraps to a huge vertex number, and the mapped-memory check then decides whether it can be
    // read.
    auto vertex_of = [&](uint32_t i, uint32_t* v) {
        uint32_t index = 0;
        if (!trace_read_index(index_address, type, i, &index)) return false;
        *v = uint32_t(int64_t(index) + base_vertex);
        return true;
    };
    for (uint32_t i = 0; i < std::min(count, 12u); ++i) {
        uint32_t v = 0;
        if (!vertex_of(i, &v)) {
            // Here the number is the position in the index list; the normal line below prints the
            // vertex number after base_vertex is added.
            log_message(LOG_INFO, "nvn.trace", "      index %u: (not in mapped guest memory)", i);
            break;
        }
        std::string text;
        for (const TracedAttrib& a : attrs) {
            const uint32_t stream = (a.word >> 8) & 15;
            float f[3];
            char part[96];
            if (trace_read_attribute(a.word, rs.vertex[stream].address, uint32_t(rs.streams[stream]), v, f))
                std::snprintf(part, sizeof part, " a%u(fmt %d)=(%g %g %g)", a.index, int(a.word & 0xFF), f[0], f[1], f[2]);
            else
                std::snprintf(part, sizeof part, " a%u(fmt %d: not decoded)", a.index, int(a.word & 0xFF));
            text += part;
        }
        log_message(LOG_INFO, "nvn.trace", "      index %u:%s", v, text.c_str());
    }
    // A second pass walks far more indices than the twelve printed above, once for each traced
    // attribute.
    std::string bounds;
    for (const TracedAttrib& a : attrs) {
        const uint32_t stream = (a.word >> 8) & 15;
        float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        // The first vertex read sets both ends, so the initial zeros do not leak into the range.
        // Values 2, 5, -1 give 2..2, then 2..5, then -1..5.
        bool any = false;
        for (uint32_t i = 0; i < std::min(count, 19999u); ++i) {
            uint32_t v = 0;
            float f[3];
            // Stops at the first index or attribute that cannot be read; the printed range then
            // covers the vertices before it.
            if (!vertex_of(i, &v) || !trace_read_attribute(a.word, rs.vertex[stream].address, uint32_t(rs.streams[stream]), v, f)) break;
            for (int k = 0; k < 3; ++k) {
                lo[k] = any ? std::min(lo[k], f[k]) : f[k];
                hi[k] = any ? std::max(hi[k], f[k]) : f[k];
            }
            any = true;
        }
        char part[160];
        if (any)
            std::snprintf(part, sizeof part, " a%u[%g..%g, %g..%g, %g..%g]", a.index, lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);
        else
            std::snprintf(part, sizeof part, " a%u(fmt %d: not decoded)", a.index, int(a.word & 0xFF));
        bounds += part;
    }
    log_message(LOG_INFO, "nvn.trace", "    bounds:%s", bounds.c_str());
}

// Must follow the draw's trace line, which sets the number compared here.
void snap_after_draw() {
    if (!g_sel.active) return;
    const SnapRules& r = snap_rules();
    const int64_t n = g_sel.draw_number;
    bool match = std::find(r.draws.begin(), r.draws.end(), n) != r.draws.end();
    if (!match && !r.fs.empty() && stage_shader(1)) match = prefixed(r.fs, stage_shader(1)->key);
    if (!match) return;
    // Vulkan forbids image-to-buffer copies inside a render pass, so the pass has to end before
    // snap_texture records any.
    end_pass_for_transfer("trace_snap_after_draw", 5655);
    ReplayState& rs = replay_state();
    for (uint32_t i = 0; i < rs.color_count && i < 8; ++i) snap_texture(rs.colors[i].texture.get(), int32_t(n));
}

void flush_snapshots() {
    if (g_pending.empty()) return;
    std::vector<PendingSnapshot> list;
    // Takes the list out of the global, leaving it empty for the next frame's snapshots.
    list.swap(g_pending);
    for (PendingSnapshot& p : list) {
        bool written = false;
        // The mapped bytes are meaningful once the GPU has finished the copy. If the wait fails,
        // the log says "(not written)" and the buffer is still released.
        if (wait_serial(p.serial) && p.buffer.mapped) {
            gfx::Device* device = nullptr;
            if (GpuContext* g = gpu_ctx()) device = g->device;
            // On memory that is not host-coherent the CPU could otherwise read stale cached bytes.
            if (device) gfx::invalidate_buffer(*device, p.buffer);
            std::vector<uint8_t> rgba(static_cast<const uint8_t*>(p.buffer.mapped),
                                      static_cast<const uint8_t*>(p.buffer.mapped) + size_t(p.width) * p.height * 4);
            // The PNG is written as RGBA, so blue and red trade places: bytes 10, 20, 30, 255
            // become 30, 20, 10, 255.
            if (p.bgra)
                for (size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
            written = gfx::save_png(p.path, rgba.data(), p.width, p.height);
        }
        log_message(LOG_INFO, "nvn.trace", "snapshot after draw %d: %s -> %s: %s", int(p.draw), p.description.c_str(),
                    written ? p.path.c_str() : "(not written)", written ? "png, 8-bit RGBA" : "");
        if (GpuContext* g = gpu_ctx())
            if (g->device) gfx::free_buffer(*g->device, p.buffer);
    }
}

} // namespace zelk::nvn::be
