// The replay trace: frame selection, the per-draw lines, the guarded reads of indices and
// attributes, colour-target snapshots and the draw log.
#include "gfx/nvn/replay/trace/replay_trace.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/printf_format.h"
#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/api/nvn_program.h"
#include "gfx/nvn/bind/binding_records.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/replay/barriers.h"
#include "gfx/nvn/replay/draw_key.h"
#include "gfx/nvn/replay/draw_prepare.h"
#include "gfx/nvn/replay/draw_tables.h"
#include "gfx/nvn/replay/replay_state.h"
#include "gfx/nvn/replay/replay_utils.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/gpu_state.h"
#include "gfx/nvn/textures/snapshot_writer.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_events.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/texture_prep.h"
#include "gfx/nvn/textures/texture_snapshots.h"
#include "gfx/vulkan/vk_memory.h"
#include "guest/memory_regions.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace zelk::nvn {
namespace {

// Which frames are traced and how far the triggers have come. The settings fill it on the first
// trace_select; after that only the triggers and a request change the frame, and -1 means none is
// chosen.
struct Selection {
    bool read = false;
    int64_t frame = -1;
    std::vector<int64_t> extra;
    std::string after_fs;
    int64_t min_sec = 0;
    bool fs_seen = false, triggered = false;
    uint64_t fs_seen_frame = 0;
    int64_t trace_sec = 0;
    uint64_t sec_start = 0;
    bool sec_done = false;
    uint64_t first_check_ns = 0;
    bool active = false;
    uint64_t current = 0;
    uint32_t draw_number = 0;
};
Selection g_sel;
// Kept outside Selection because it is atomic: request_trace sets it and trace_select takes it,
// with release and acquire ordering between them.
std::atomic<bool> g_request{false};

// Text that is not a number to its end gives 0: "12" is 12, while "12x" and an empty string are
// both 0.
int64_t parse_number(const std::string& s) {
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    return end && *end == 0 && !s.empty() ? v : 0;
}

// The settings read once: again after reset_trace_selection (a new back end, or a test's keys).
struct SnapRules {
    bool read = false;
    std::vector<int64_t> draws;
    std::vector<std::string> fs;
    std::vector<std::string> draw_log_vs;
    std::vector<std::string> cs;
    bool sampled = false;
    std::string dump_folder;
    uint32_t ubo_bytes = 768;
};
SnapRules g_rules;
std::string g_missing_compute;

// Reads the settings on first use and keeps them until reset_trace_selection replaces the struct,
// so a changed setting has no effect before that.
SnapRules& snap_rules() {
    SnapRules& r = g_rules;
    if (!r.read) {
        r.read = true;
        for (const std::string& d : split_trace_list(get_string("nvn", "trace_snap", ""), false))
            r.draws.push_back(parse_number(d));
        r.fs = split_trace_list(get_string("nvn", "trace_snap_fs", ""), false);
        r.draw_log_vs = split_trace_list(get_string("nvn", "draw_log_vs", ""), false);
        r.cs = split_trace_list(get_string("nvn", "trace_snap_cs", ""), false);
        r.sampled = get_int("nvn", "trace_snap_sampled", 0) != 0;
        r.dump_folder = get_string("nvn", "trace_dump_tex", "");
        // Held between 16 and 65536 bytes, so each uniform block shows at least four words and a
        // large setting cannot flood the log.
        r.ubo_bytes = uint32_t(std::clamp<int64_t>(get_int("nvn", "trace_ubo_bytes", 768), 16, 65536));
    }
    return r;
}

// True when the key starts with one of the entries; an empty list matches nothing, which is how an
// unset setting turns its feature off.
bool prefixed(const std::vector<std::string>& entries, const std::string& key) {
    for (const std::string& e : entries)
        if (key.compare(0, e.size(), e) == 0) return true;
    return false;
}

// The stage number follows kStageNames, so 0 is vertex, 1 fragment and 2 geometry. The result can
// be null, and callers test it before reading the key.
const ShaderInfo* stage_shader(int stage) {
    return draw_state().program_key[stage];
}
std::string stage_key(int stage) {
    const ShaderInfo* s = stage_shader(stage);
    return s && !s->key.empty() ? s->key : "-";
}

// One snapshot taken in a traced frame, written at the next present.
struct PendingSnapshot {
    // The index is what snapshot_texture returned and is handed to write_snapshot at the flush.
    // The draw number is negative for a dispatch.
    int index = -1;
    int32_t draw = 0;
    std::string path;
    std::string description;
};
// Filled while commands are recorded and emptied by flush_snapshots or drop_trace_snapshots. The
// description is taken at record time, so it shows the texture as it was at that draw.
std::vector<PendingSnapshot> g_pending;
// Targets of traced draws, dumped at the next present.
std::vector<Ref<Texture>> g_targets;
// Each texture is copied raw and dumped at most once a run.
std::unordered_set<uint32_t> g_raw_taken, g_dumped;
uint32_t g_dispatch_snapshots = 0;

std::string format_name(const Texture* t) {
    return t->format_row ? t->format_row->name : "x";
}
std::string texture_suffix(const Texture* t) {
    return "_t" + std::to_string(t->id) + "_" + format_name(t) + ".png";
}

// Needs an open frame, because the copy is made through it. For draws, snap_after_draw ends the
// pass before calling this.
void snap_texture(ReplayState& rs, Texture* texture, int32_t draw) {
    if (!texture || !rs.frame) return;
    const int index = snapshot_texture(texture, *rs.frame);
    // A negative index means no snapshot was taken, so nothing is queued for writing.
    if (index < 0) return;
    g_pending.push_back(
        {index, draw, "snap_d" + std::to_string(draw) + texture_suffix(texture), describe_texture(texture)});
}

// Every distinct texture and image the layout binds, in binding order.
std::vector<Texture*> bound_textures(ReplayState& rs, const ProgLayout* layout) {
    // Texel buffers are left out. Duplicates are found by a linear search, which keeps the binding
    // order that a set would lose; a null layout gives an empty list.
    std::vector<Texture*> out;
    if (!layout) return out;
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        const uint32_t type = layout->bindings[i].descriptor_type;
        Texture* t = nullptr;
        if (type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || type == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE)
            t = resolve_texture(rs, layout, i).texture;
        else if (type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE)
            t = resolve_image(rs, layout, i).texture;
        if (t && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
}

void keep_traced_texture(Texture* texture) {
    if (!texture) return;
    // A target used by many draws is kept once, and the shared reference holds the texture until
    // the flush has dumped it.
    for (const Ref<Texture>& t : g_targets)
        if (t.get() == texture) return;
    g_targets.push_back(Ref<Texture>::share(texture));
}

const std::string& dump_folder() {
    return snap_rules().dump_folder;
}

// The texture's content as an upload would prepare it, with a description of its levels.
void dump_traced_texture(Texture* t, const std::string& folder) {
    // The id is marked before the prepare, so a texture whose prepare fails is not tried again on
    // later draws.
    if (!t || !g_dumped.insert(t->id).second) return;
    // The format of the existing GPU image comes first, then the format table's, then 0 when
    // neither is known.
    const uint32_t image_format =
        t->gpu && t->gpu->format ? t->gpu->format : (t->format_row ? t->format_row->vk_format : 0);
    PreparedTexture prepared;
    const bool ok = t->prepare(image_format, prepared, PrepPass{}, nullptr);
    const NvnFormatInfo* row = t->format_row;
    // At least 1 each, because the width is a divisor in the row_blocks calculation below.
    const uint32_t bw = row ? std::max<uint32_t>(1, row->block_width) : 1,
                   bh = row ? std::max<uint32_t>(1, row->block_height) : 1;
    char line[256];
    std::snprintf(line, sizeof line,
                  "ok %d format %d levels %u layers %u block %ux%u bytes %u transcoded %d error %s\n",
                  ok ? 1 : 0, int(prepared.format), uint32_t(prepared.levels.size()), t->layer_count, bw, bh,
                  row ? uint32_t(row->bytes_per_block) : 0, prepared.transcoded ? 1 : 0,
                  prepared.error.c_str());
    std::string text = line;
    for (size_t l = 0; l < prepared.levels.size(); ++l) {
        const PreparedTexture::Level& lv = prepared.levels[l];
        // A level's size is the distance to the next level's offset, or to the end of the data for
        // the last one: offsets 0 and 4096 in 5120 bytes give sizes 4096 and 1024. This relies on
        // levels being stored in ascending order.
        const uint64_t end =
            l + 1 < prepared.levels.size() ? prepared.levels[l + 1].offset : prepared.data.size();
        // The blocks in a row round up: a width of 10 with 4-wide blocks gives (10 + 3) / 4 = 3.
        std::snprintf(line, sizeof line, "level %u %u %u offset %llu size %llu row_blocks %u\n", uint32_t(l),
                      lv.width, lv.height, (unsigned long long)lv.offset,
                      (unsigned long long)(end - lv.offset), (lv.width + bw - 1) / bw);
        text += line;
    }
    const std::string base = folder + "/t" + std::to_string(t->id);
    nvn::write_bytes(base + ".txt", text.data(), text.size());
    // The text file is written even after a failure, since it carries the error; the data file
    // needs a successful prepare.
    if (ok) nvn::write_bytes(base + ".bin", prepared.data.data(), prepared.data.size());
}

void trace_line(const char* format, ...) QORN_PRINTF_FORMAT(1, 2);
// Formats into a fixed buffer, so a longer line is cut at 4095 characters. The format string goes
// to log_text along with the finished text.
void trace_line(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_text(LOG_INFO, "nvn.trace", format, text);
}

using ull = unsigned long long;
const char* const kStageNames[6] = {"vs", "fs", "gs", "tcs", "tes", "cs"};

// Returns the first matching stage in table order, so a binding visible to both vertex and
// fragment shaders is shown as "vs".
const char* stage_of_flags(uint32_t flags) {
    for (int s = 0; s < 6; ++s) {
        static constexpr uint32_t kBits[6] = {VK_SHADER_STAGE_VERTEX_BIT,
                                              VK_SHADER_STAGE_FRAGMENT_BIT,
                                              VK_SHADER_STAGE_GEOMETRY_BIT,
                                              VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
                                              VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
                                              VK_SHADER_STAGE_COMPUTE_BIT};
        if (flags & kBits[s]) return kStageNames[s];
    }
    return "-";
}

std::string format_of_row(const NvnFormatInfo* row) {
    return row ? row->name : "x";
}

// The format a view names (its own when it names one, else the texture's).
std::string view_format_name(const Texture* t, const TextureViewDesc& v, bool has_view) {
    // A view format missing from the format table falls through to the texture's own format.
    if (has_view && v.has_format)
        if (const NvnFormatInfo* row = nvn_format_info(int32_t(v.format))) return row->name;
    return t ? format_of_row(t->format_row) : "x";
}

void state_lines(const ReplayState& rs) {
    const float* offset = rs.polygon_offset;
    trace_line("    poly mode %d offset %x factor %g units %g clamp %g | depth mode %d origin %d clamp %d",
               int(rs.polygon[2]), unsigned(rs.polygon[3]), double(offset[0]), double(offset[1]),
               double(offset[2]), int(device_depth_mode()), int(device_window_origin_mode()),
               rs.depth_clamp ? 1 : 0);
    // Bit 0 of the first colour word decides whether render target 0's blend line is printed;
    // trace_draw prints the same bit as "blend".
    if (rs.color[0] & 1) {
        // The bytes are not in printing order: colour uses 1, 2 and 5 for source, destination and
        // equation, and alpha uses 3, 4 and 6.
        const uint8_t* b = rs.blend[0];
        trace_line("    blend rt0 rgb %d,%d,%d a %d,%d,%d (nvn enums src,dst,eq)", int(b[1]), int(b[2]),
                   int(b[5]), int(b[3]), int(b[4]), int(b[6]));
    }
}

// A multiple of four, so a continuation line starts on a whole word.
constexpr uint64_t kUboBytesPerLine = 768;

// Covers the vertex and fragment stages only. Uniform blocks are printed with their contents,
// storage buffers just with address and size.
void buffer_lines(const ReplayState& rs) {
    const uint32_t bytes = snap_rules().ubo_bytes;
    for (int s = 0; s < 2; ++s)
        for (uint32_t n = 0; n < 16; ++n) {
            if (!((rs.uniform_mask[s] >> n) & 1)) continue;
            const BufBinding& u = rs.uniform[s][n];
            const bool pooled = pool_lookup(u.address).pool != nullptr;
            // A size of 0 is treated as the configured limit. With a limit of 2000, a block of
            // 1000 bytes shows all 1000: 768 on the first line and 232 on a second one marked
            // +768.
            const uint64_t shown = std::min<uint64_t>(u.size ? u.size : bytes, bytes) & ~uint64_t(3);
            // The whole shown range must be mapped. If only part of it is, the block prints its
            // address and size without any words.
            const bool readable = shown && mem::guest_range_mapped(u.address, shown);
            // The log cuts long lines: 768 bytes a line, the rest on lines that give their offset.
            const uint64_t first = std::min<uint64_t>(shown, kUboBytesPerLine);
            trace_line("    %s ubo%u %llx/%llu%s:%s", kStageNames[s], n, ull(u.address), ull(u.size),
                       pooled ? "" : " (outside every pool)",
                       readable ? trace_guest_words(u.address, first).c_str() : "");
            for (uint64_t at = first; readable && at < shown; at += kUboBytesPerLine)
                trace_line("    %s ubo%u +%llu:%s", kStageNames[s], n, ull(at),
                           trace_guest_words(u.address + at, std::min<uint64_t>(shown - at, kUboBytesPerLine))
                               .c_str());
        }
    for (int s = 0; s < 2; ++s)
        for (uint32_t n = 0; n < 16; ++n)
            if ((rs.storage_mask[s] >> n) & 1)
                trace_line("    %s ssbo%u %llx/%llu", kStageNames[s], n, ull(rs.storage[s][n].address),
                           ull(rs.storage[s][n].size));
}

// Prints the first viewport, depth range and scissor; the counts tell whether more were set.
void viewport_line(const ReplayState& rs) {
    const float* v = rs.viewports[0];
    const int32_t* sc = rs.scissors[0];
    trace_line("    viewport %u: %g %g %g %g depth %g..%g scissor %u: %d %d %d %d", rs.viewport_count,
               double(v[0]), double(v[1]), double(v[2]), double(v[3]), double(rs.depth_ranges[0][0]),
               double(rs.depth_ranges[0][1]), rs.scissor_count, sc[0], sc[1], sc[2], sc[3]);
}

// Lists colour targets only, at most eight, and leaves out empty slots. The depth target appears
// in the line trace_draw prints.
void target_lines(const ReplayState& rs) {
    for (uint32_t i = 0; i < rs.color_count && i < 8; ++i) {
        const RenderTarget& rt = rs.colors[i];
        const Texture* t = rt.texture.get();
        if (!t) continue;
        trace_line("    rt%u t%u mem %p storage %llu cpu-dirty %d view level %u layer %u layers %u format %s",
                   i, t->id, reinterpret_cast<void*>(t->host_address), ull(t->storage_size),
                   cpu_written(*t) ? 1 : 0, rt.base_level, rt.first_layer, rt.layer_count,
                   view_format_name(t, rt.view, rt.has_view).c_str());
    }
}

void texel_line(const LayoutBinding& b, const ResolvedTexture& res) {
    const Texture* t = res.texture;
    if (!t) {
        trace_line("    texel set%u b%u -> (no texture)", b.set, b.binding);
        return;
    }
    // The range the binding's buffer view covers, worked out without making one.
    const NvnFormatInfo* row = t->format_row;
    // A known view format replaces the texture's row, because its bytes per element decide the
    // length computed below.
    if (res.has_view && res.view.has_format)
        if (const NvnFormatInfo* r = nvn_format_info(int32_t(res.view.format))) row = r;
    // A texture in a virtual pool is addressed through that pool's GPU address plus its offset;
    // others use the host address.
    const uint64_t address =
        t->virtual_pool ? t->virtual_pool->gpu_address + t->virtual_offset : t->host_address;
    const uint64_t element = row ? row->bytes_per_block : 0;
    // For a buffer texture the length is its width in elements: 256 elements of 4 bytes give 1024.
    // A negative width counts as 0, and other targets use their full storage size.
    const uint64_t bytes =
        t->desc.target == kTargetBuffer ? uint64_t(std::max(0, t->desc.width)) * element : t->storage_size;
    trace_line("    texel set%u b%u -> t%u %s width %d @%p view %s addr %llx bytes %llu view-format %s:%s",
               b.set, b.binding, t->id, format_of_row(t->format_row).c_str(), t->desc.width,
               reinterpret_cast<void*>(t->host_address), res.has_view ? "yes" : "-", ull(address), ull(bytes),
               res.has_view && res.view.has_format ? format_of_row(row).c_str() : "-",
               trace_guest_words(address, std::min<uint64_t>(bytes, 64)).c_str());
}

// Prints one sampled texture or storage image. Sampler state is shown just for sampled textures
// that have it.
void texture_line(const LayoutBinding& b, const ResolvedTexture& res, bool image) {
    const gfx::spirv::ShaderBinding* r = binding_record(b);
    const Texture* t = res.texture;
    // The three parts start empty, so whatever the binding lacks adds nothing to the line.
    char sampler[256] = "", view[160] = "", swizzle[32] = "";
    if (!image && res.has_sampler) {
        const SamplerKey& k = res.sampler;
        std::snprintf(sampler, sizeof sampler,
                      " | sampler min %d mag %d wrap %d,%d,%d lod %g..%g bias %g aniso %g cmp %d func %d",
                      int(k.min_filter), int(k.mag_filter), int(k.wrap_s), int(k.wrap_t), int(k.wrap_r),
                      double(k.min_lod), double(k.max_lod), double(k.lod_bias), double(k.max_anisotropy),
                      int(k.compare_mode), int(k.compare_func));
    }
    if (res.has_view) {
        const TextureViewDesc& v = res.view;
        const std::string format = v.has_format ? " format " + view_format_name(t, v, true) : "";
        std::snprintf(view, sizeof view, " | view levels %d+%d layers %d+%d%s",
                      v.has_levels ? v.base_level : -1, v.has_levels ? v.num_levels : -1,
                      v.has_layers ? v.min_layer : -1, v.has_layers ? v.num_layers : -1, format.c_str());
        if (v.has_swizzle)
            std::snprintf(swizzle, sizeof swizzle, " swz %d%d%d%d", int(v.swizzle_r), int(v.swizzle_g),
                          int(v.swizzle_b), int(v.swizzle_a));
    }
    trace_line("    %s set%u b%u %s -> %s @%p%s mem %d%%%s%s%s", stage_of_flags(b.stage_flags), b.set,
               b.binding, r ? r->name.c_str() : "-", describe_texture(t).c_str(),
               reinterpret_cast<void*>(t ? t->host_address : 0), image ? " (image)" : "",
               texture_nonzero_percent(t), sampler, view, swizzle);
}

// Sends each binding to the printer for its descriptor type. Uniform and storage buffers fall to
// the default case, since buffer_lines has already listed them from the bound state.
void binding_lines(ReplayState& rs, const ProgLayout* layout) {
    if (!layout) return;
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        const LayoutBinding& b = layout->bindings[i];
        switch (b.descriptor_type) {
        case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
            texel_line(b, resolve_texture(rs, layout, i));
            break;
        case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER:
            texel_line(b, resolve_image(rs, layout, i));
            break;
        case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
        case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
            texture_line(b, resolve_texture(rs, layout, i), false);
            break;
        case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
            texture_line(b, resolve_image(rs, layout, i), true);
            break;
        default:
            break;
        }
    }
}

// trace_after_fs: the frame after the first draw with that fragment shader is traced.
void note_fs_sighting() {
    Selection& s = g_sel;
    // Stops at once when the trigger is unset, already seen or already used, so later draws pay
    // only for these tests.
    if (s.after_fs.empty() || s.triggered || s.fs_seen || !stage_shader(1)) return;
    // The minimum time runs from the first draw checked here, not from program start. Matching
    // draws before it has passed are ignored, and a later one can still trigger.
    if (!s.first_check_ns) s.first_check_ns = now_ns();
    if (now_ns() - s.first_check_ns < uint64_t(std::max<int64_t>(s.min_sec, 0)) * 1000000000ull) return;
    if (stage_shader(1)->key.compare(0, s.after_fs.size(), s.after_fs) != 0) return;
    s.fs_seen = true;
    s.fs_seen_frame = s.current;
}

// Runs for untraced draws too: the sighting must be noted before its frame can be chosen, and the
// draw log is independent of frame selection.
void draw_log(const ReplayState& rs, bool indexed, uint32_t count, uint32_t instances) {
    note_fs_sighting();
    const SnapRules& r = snap_rules();
    if (r.draw_log_vs.empty() || !stage_shader(0) || !prefixed(r.draw_log_vs, stage_shader(0)->key)) return;
    // Only the vertex stage's first four uniform slots are logged, bound or not.
    const BufBinding* u = rs.uniform[0];
    log_message(
        LOG_INFO, "nvn.drawlog",
        "frame %lld vs %s fs %s %s count %u instances %u ubo %llx/%llu %llx/%llu %llx/%llu %llx/%llu",
        (long long)g_sel.current, stage_key(0).c_str(), stage_key(1).c_str(), indexed ? "indexed" : "arrays",
        count, instances, (unsigned long long)u[0].address, (unsigned long long)u[0].size,
        (unsigned long long)u[1].address, (unsigned long long)u[1].size, (unsigned long long)u[2].address,
        (unsigned long long)u[2].size, (unsigned long long)u[3].address, (unsigned long long)u[3].size);
}

// The first attributes with a bound stream, as (attribute, word) pairs.
struct TracedAttrib {
    uint32_t index, word;
};
std::vector<TracedAttrib> traced_attributes(const ReplayState& rs) {
    std::vector<TracedAttrib> out;
    // Looks at the first 16 attributes and stops at three with a stream address, which keeps the
    // per-vertex lines short.
    for (uint32_t a = 0; a < rs.attrib_count && a < 16 && out.size() < 3; ++a) {
        // Bits 8 to 11 of the word name the stream and the low eight bits the format: 0x230 means
        // stream 2 and format 0x30.
        const uint32_t stream = (rs.attribs[a] >> 8) & 15;
        if (rs.vertex[stream].address) out.push_back({a, rs.attribs[a]});
    }
    return out;
}

} // namespace

// With keep_empty, "5,,7" gives three items, the middle one empty; without it, two. Spaces are not
// trimmed.
std::vector<std::string> split_trace_list(const std::string& text, bool keep_empty) {
    std::vector<std::string> out;
    size_t at = 0;
    // Including the end position lets a trailing comma produce a last empty item when empties are
    // kept.
    while (at <= text.size()) {
        const size_t end = std::min(text.find(',', at), text.size());
        std::string item = text.substr(at, end - at);
        if (!item.empty() || keep_empty) out.push_back(item);
        at = end + 1;
    }
    // The loop runs once even for empty text, so with keep_empty it would leave one empty item; an
    // unset setting must give an empty list.
    if (text.empty()) out.clear();
    return out;
}

void request_trace() {
    g_request.store(true, std::memory_order_release);
}

// Decides for the given frame whether it is traced. It must run before that frame's draws, because
// every trace function tests the flag set here and the sighting records the frame number stored
// here.
void trace_select(uint64_t frame) {
    Selection& s = g_sel;
    s.current = frame;
    if (!s.read) {
        s.read = true;
        const std::vector<std::string> items = split_trace_list(get_string("nvn", "trace_frame", ""), true);
        // The first number goes where the triggers can later replace it; the others stay in the
        // extra list. Empty items are kept so the first position is not taken by a later number.
        for (size_t i = 0; i < items.size(); ++i) {
            const int64_t n = parse_number(items[i]);
            if (i == 0)
                s.frame = n;
            else
                s.extra.push_back(n);
        }
        s.after_fs = get_string("nvn", "trace_after_fs", "");
        s.min_sec = get_int("nvn", "trace_min_sec", 0);
        s.trace_sec = get_int("nvn", "trace_sec", 0);
        s.sec_start = now_ns();
    }
    // Requires a later frame than the sighting, so the trace covers a frame from its first draw.
    if (!s.after_fs.empty() && s.fs_seen && !s.triggered && frame > s.fs_seen_frame) {
        s.triggered = true;
        s.frame = int64_t(frame);
    }
    // Fires once, when the configured seconds have passed since the first call read the settings.
    if (s.trace_sec > 0 && !s.sec_done && now_ns() - s.sec_start >= uint64_t(s.trace_sec) * 1000000000ull) {
        s.sec_done = true;
        s.frame = int64_t(frame);
    }
    // Takes the request and clears it in one step, so one request leads to one traced frame, the
    // next one.
    if (g_request.exchange(false, std::memory_order_acq_rel)) s.frame = int64_t(frame) + 1;
    // The sign test comes first because -1 converted to unsigned would be a huge frame number.
    s.active = (s.frame >= 0 && uint64_t(s.frame) == frame) ||
               std::find(s.extra.begin(), s.extra.end(), int64_t(frame)) != s.extra.end();
    if (s.active) {
        // Draws are numbered from 1 in each traced frame, and trace_snap refers to these numbers.
        s.draw_number = 0;
        log_message(LOG_INFO, "nvn.trace", "---- frame %lld ----", (long long)frame);
    }
}

bool trace_active() {
    return g_sel.active;
}

// Makes the next use read the settings again. Queued snapshots and targets are left alone;
// drop_trace_snapshots clears those.
void reset_trace_selection() {
    g_sel = Selection{};
    g_rules = SnapRules{};
    reset_tex_events();
    g_missing_compute.clear();
    g_dispatch_snapshots = 0; // numbered from 1 again with each back end
    g_request.store(false, std::memory_order_relaxed);
}

// Returns false without touching the output when the index type has no size, the address is 0 or
// the index is not in mapped guest memory.
bool trace_read_index(uint64_t index_address, uint32_t type, uint32_t i, uint32_t* out) {
    const uint32_t size = index_size_bytes(type);
    if (!size || !index_address) return false;
    // Widened to 64 bits before multiplying, so a large index cannot wrap: index 3 of a 2-byte
    // type is read at offset 6.
    const uint64_t at = index_address + uint64_t(i) * size;
    if (!mem::guest_range_mapped(at, size)) return false;
    // Starts at zero because a 1-byte or 2-byte index fills only the low bytes on a little-endian
    // CPU. The copy also works at unaligned addresses.
    uint32_t v = 0;
    std::memcpy(&v, reinterpret_cast<const void*>(at), size);
    *out = v;
    return true;
}

// Decodes plain 32-bit float attributes only. Other formats return false, which the callers print
// as "not decoded".
bool trace_read_attribute(uint32_t word, uint64_t stream_address, uint32_t stride, uint32_t vertex,
                          float out[3]) {
    uint32_t vk = 0;
    bool integer = false;
    if (!vertex_format(word & 0xFF, &vk, &integer)) return false;
    static constexpr struct {
        uint32_t vk, components;
    } kFloatFormats[] = {{VK_FORMAT_R32_SFLOAT, 1},
                         {VK_FORMAT_R32G32_SFLOAT, 2},
                         {VK_FORMAT_R32G32B32_SFLOAT, 3},
                         {VK_FORMAT_R32G32B32A32_SFLOAT, 3}};
    // Stays 0 when the format is not in the table. A four-component format reads three, as the
    // output holds no more.
    uint32_t n = 0;
    for (const auto& f : kFloatFormats)
        if (f.vk == vk) n = f.components;
    if (!n || !stream_address) return false;
    // The bits above 13 are the attribute's byte offset within the vertex: vertex 2 with stride 32
    // and offset 12 is read 76 bytes into the stream.
    const uint64_t at = stream_address + uint64_t(vertex) * stride + (word >> 14);
    if (!mem::guest_range_mapped(at, 4ull * n)) return false;
    // Components the format does not have read as 0. This happens after every check, so a failed
    // read leaves the output as it was.
    out[0] = out[1] = out[2] = 0;
    std::memcpy(out, reinterpret_cast<const void*>(at), 4ull * n);
    return true;
}

std::string hex_words(const void* data, uint64_t bytes) {
    std::string out;
    char item[16];
    // Stops before an incomplete last word: 6 bytes give one word. Copying each word avoids any
    // alignment demand on the source.
    for (uint64_t i = 0; i + 4 <= bytes; i += 4) {
        uint32_t w;
        std::memcpy(&w, static_cast<const uint8_t*>(data) + i, 4);
        std::snprintf(item, sizeof item, " %08x", w);
        out += item;
    }
    return out;
}

std::string trace_guest_words(uint64_t address, uint64_t bytes) {
    const uint64_t n = bytes & ~uint64_t(3);
    // Only what the guest has mapped: a bound address is the game's word, never a host pointer.
    if (!address || !n || !mem::guest_range_mapped(address, n)) return {};
    return hex_words(reinterpret_cast<const void*>(address), n);
}

uint32_t trace_ubo_bytes() {
    return snap_rules().ubo_bytes;
}

// Prints one draw's full state. It advances the draw number that snap_after_draw later compares,
// so that call must follow this one for the same draw.
void trace_draw(ReplayState& rs, uint32_t mode, bool indexed, const ProgLayout* layout) {
    if (!g_sel.active) return;
    ++g_sel.draw_number;
    std::string targets;
    for (uint32_t i = 0; i < rs.color_count && i < 8; ++i) {
        // Each target is held here and written as an image at the next flush, with the contents it
        // has then and not those after this draw.
        keep_traced_texture(rs.colors[i].texture.get());
        targets += (targets.empty() ? "" : " | ") + describe_texture(rs.colors[i].texture.get());
    }
    keep_traced_texture(rs.depth.texture.get());
    uint64_t ds;
    // The depth state is read as one 64-bit value: bit 0 prints as t, bit 1 as w and bits 4 to 7
    // as f. A value of 0x13 gives t1 w1 f1.
    std::memcpy(&ds, rs.depth_stencil, 8);
    const BufBinding& ubo0 = rs.uniform[0][0];
    trace_line("draw #%d vs %s fs %s gs %s mode %d idx %d | rt %s ds %s%s | blend %u mask %x depth t%d w%d "
               "f%d cull %d | ubo0 %llx/%llu",
               int(g_sel.draw_number), stage_key(0).c_str(), stage_key(1).c_str(), stage_key(2).c_str(),
               int(mode), indexed ? 1 : 0, targets.empty() ? "-" : targets.c_str(),
               describe_texture(rs.depth.texture.get()).c_str(),
               rs.depth.texture && rs.pass.depth_read_only ? " (ro)" : "", unsigned(rs.color[0] & 1),
               unsigned(rs.channel_mask[0] & 0xF), int(ds & 1), int((ds >> 1) & 1), int((ds >> 4) & 0xF),
               int(rs.polygon[0]), ull(ubo0.address), ull(ubo0.size));
    state_lines(rs);
    buffer_lines(rs);
    viewport_line(rs);
    target_lines(rs);
    binding_lines(rs, layout);
}

void trace_clear_color(const ReplayState& rs, uint32_t index, uint32_t mask, uint32_t kind,
                       const uint8_t* value, int32_t x, int32_t y, uint32_t width, uint32_t height) {
    if (!g_sel.active) return;
    char text[96];
    // Kinds 1 and 2 are shown as raw hex words, others as floats. Either way 16 bytes are read, so
    // the value must hold four components.
    if (kind == 1 || kind == 2) {
        uint32_t w[4];
        std::memcpy(w, value, 16);
        std::snprintf(text, sizeof text, "%08x %08x %08x %08x", w[0], w[1], w[2], w[3]);
    } else {
        float f[4];
        std::memcpy(f, value, 16);
        std::snprintf(text, sizeof text, "%g %g %g %g", double(f[0]), double(f[1]), double(f[2]),
                      double(f[3]));
    }
    // An index past the bound colours gives a null texture instead of reading a stale slot.
    const Texture* t = index < 8 && index < rs.color_count ? rs.colors[index].texture.get() : nullptr;
    trace_line("clear color rt%u mask %x kind %u %s value %s rect %d %d %u %u", index, mask, kind,
               describe_texture(t).c_str(), text, x, y, width, height);
}

void trace_clear_depth_stencil(float depth, uint32_t depth_mask, uint32_t stencil, uint32_t stencil_mask) {
    if (g_sel.active)
        trace_line("clear depth/stencil d %g (mask %d) s %d (mask %x)", double(depth), int(depth_mask),
                   int(stencil), stencil_mask);
}

void trace_xfb_command(const char* name, uint64_t control) {
    if (g_sel.active) trace_line("%s control %llx", name, ull(control));
}

void trace_xfb_wrote_nothing(uint64_t control) {
    if (g_sel.active)
        trace_line("DrawTransformFeedback control %llx: the section wrote nothing", ull(control));
}

void trace_push_constants(bool compute, uint32_t slot, uint32_t offset, uint32_t size, const uint8_t* data) {
    if (!g_sel.active) return;
    // Only whole words are shown: a size of 10 prints two. With null data the line still gives
    // slot, offset and size.
    const std::string words = data ? hex_words(data, size) : std::string();
    trace_line("push constants %s slot %u offset %u size %u:%s", compute ? "compute" : "graphics", slot,
               offset, size, words.c_str());
}

// Remembers the missing blocks for trace_dispatch. In a traced frame, a null program or one with a
// compute shader clears the names, so an old name is not blamed on a later dispatch.
void trace_bind_program(const Program* program) {
    if (!g_sel.active) return;
    // The name array may be full without a terminator, so its length is bounded by the array size.
    g_missing_compute = program && !program->stage_shaders[5]
                            ? std::string(program->missing_blocks,
                                          strnlen(program->missing_blocks, sizeof program->missing_blocks))
                            : "";
    if (!g_missing_compute.empty())
        trace_line("bind program: compute block(s) %s not in the shader cache", g_missing_compute.c_str());
}

const std::string& trace_missing_compute() {
    return g_missing_compute;
}

void trace_draw_arrays(ReplayState& rs, uint32_t vertices, uint32_t instances, uint32_t first) {
    // Comes before the active test because the draw log and the shader sighting also apply to
    // untraced frames.
    draw_log(rs, false, vertices, instances);
    if (!g_sel.active) return;
    log_message(LOG_INFO, "nvn.trace", "    vertices %u instances %u first %u", vertices, instances, first);
}

void trace_draw_elements(const ReplayState& rs, uint32_t count, uint32_t type, uint32_t instances,
                         int32_t base_vertex, uint32_t base_instance, uint64_t index_address) {
    draw_log(rs, true, count, instances);
    if (!g_sel.active) return;
    log_message(
        LOG_INFO, "nvn.trace",
        "    indexed: count %u type %d instances %u base_vertex %d base_instance %u index address %llx",
        count, int(type), instances, base_vertex, base_instance, (unsigned long long)index_address);
    const std::vector<TracedAttrib> attrs = traced_attributes(rs);
    // Turns a position in the index buffer into a vertex number. The base is added in signed
    // 64-bit arithmetic, so index 5 with base -2 gives vertex 3.
    auto vertex_of = [&](uint32_t i, uint32_t* v) {
        uint32_t index = 0;
        if (!trace_read_index(index_address, type, i, &index)) return false;
        *v = uint32_t(int64_t(index) + base_vertex);
        return true;
    };
    // Lists the first 12 indices with their attributes and stops at the first one that cannot be
    // read.
    for (uint32_t i = 0; i < std::min(count, 12u); ++i) {
        uint32_t v = 0;
        if (!vertex_of(i, &v)) {
            log_message(LOG_INFO, "nvn.trace", "      index %u: (not in mapped guest memory)", i);
            break;
        }
        std::string text;
        for (const TracedAttrib& a : attrs) {
            const uint32_t stream = (a.word >> 8) & 15;
            float f[3];
            char part[96];
            if (trace_read_attribute(a.word, rs.vertex[stream].address, uint32_t(rs.streams[stream]), v, f))
                std::snprintf(part, sizeof part, " a%u(fmt %d)=(%g %g %g)", a.index, int(a.word & 0xFF), f[0],
                              f[1], f[2]);
            else
                std::snprintf(part, sizeof part, " a%u(fmt %d: not decoded)", a.index, int(a.word & 0xFF));
            text += part;
        }
        log_message(LOG_INFO, "nvn.trace", "      index %u:%s", v, text.c_str());
    }
    std::string bounds;
    for (const TracedAttrib& a : attrs) {
        const uint32_t stream = (a.word >> 8) & 15;
        float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        bool any = false;
        // Reads at most 19999 indices per attribute, so for larger draws the bounds describe just
        // the beginning.
        for (uint32_t i = 0; i < std::min(count, 19999u); ++i) {
            uint32_t v = 0;
            float f[3];
            // The first unreadable index or attribute ends the scan, but bounds gathered up to
            // there are still printed.
            if (!vertex_of(i, &v) ||
                !trace_read_attribute(a.word, rs.vertex[stream].address, uint32_t(rs.streams[stream]), v, f))
                break;
            for (int k = 0; k < 3; ++k) {
                // The first vertex sets both ends, so the initial zeros do not widen the range.
                lo[k] = any ? std::min(lo[k], f[k]) : f[k];
                hi[k] = any ? std::max(hi[k], f[k]) : f[k];
            }
            any = true;
        }
        char part[160];
        if (any)
            std::snprintf(part, sizeof part, " a%u[%g..%g, %g..%g, %g..%g]", a.index, lo[0], hi[0], lo[1],
                          hi[1], lo[2], hi[2]);
        else
            std::snprintf(part, sizeof part, " a%u(fmt %d: not decoded)", a.index, int(a.word & 0xFF));
        bounds += part;
    }
    log_message(LOG_INFO, "nvn.trace", "    bounds:%s", bounds.c_str());
}

// True when a draw has nothing to report: the frame is not traced, no shader sighting is awaited
// and the draw log is off.
bool draws_untraced() {
    const Selection& s = g_sel;
    return !s.active && (s.after_fs.empty() || s.triggered || s.fs_seen) && snap_rules().draw_log_vs.empty();
}

void snap_after_draw(ReplayState& rs) {
    if (!g_sel.active) return;
    const SnapRules& r = snap_rules();
    const int64_t n = g_sel.draw_number;
    // A draw is chosen by its number in the frame or, failing that, by the prefix of its fragment
    // shader key.
    bool match = std::find(r.draws.begin(), r.draws.end(), n) != r.draws.end();
    if (!match && !r.fs.empty() && stage_shader(1)) match = prefixed(r.fs, stage_shader(1)->key);
    if (!match) return;
    // Vulkan does not allow image copies inside a render pass, so the pass ends before the first
    // snapshot.
    end_pass_for_transfer(rs, "trace_snap_after_draw", 5655);
    for (uint32_t i = 0; i < rs.color_count && i < 8; ++i)
        snap_texture(rs, rs.colors[i].texture.get(), int32_t(n));
    snap_texture(rs, rs.depth.texture.get(), int32_t(n));
    if (r.sampled)
        for (Texture* t : bound_textures(rs, draw_state().draw_layout))
            snap_texture(rs, t, int32_t(n));
}

// Runs before trace_draw has counted the draw, and writes nothing unless a dump folder is set.
void trace_draw_textures(ReplayState& rs, const ProgLayout* layout) {
    if (!g_sel.active || dump_folder().empty() || !layout) return;
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        const uint32_t type = layout->bindings[i].descriptor_type;
        if (type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER && type != VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE)
            continue;
        Texture* t = resolve_texture(rs, layout, i).texture;
        // Marking the id is the last test, so a texture is not used up while no frame is open.
        if (!t || !rs.frame || !g_raw_taken.insert(t->id).second) continue;
        end_pass_for_transfer(rs, "begin_draw", 5693);
        const int index = snapshot_raw_texture(t, *rs.frame);
        // One is added because this draw gets its number afterwards: before the first draw the
        // counter is 0, and the snapshot is labelled 1.
        if (index >= 0)
            g_pending.push_back({index, int32_t(g_sel.draw_number + 1),
                                 dump_folder() + "/gpu_t" + std::to_string(t->id) + ".bin", "raw"});
    }
    // Alongside the raw GPU copy, the prepared upload data is written, so the two can be compared.
    for (Texture* t : bound_textures(rs, layout))
        dump_traced_texture(t, dump_folder());
}

void snap_compute_outputs(ReplayState& rs, const ShaderInfo* program, const ProgLayout* layout) {
    if (!g_sel.active) return;
    const SnapRules& r = snap_rules();
    // Counted before the filter, so the number is the dispatch's place among the calls made in
    // traced frames, not among the matching ones.
    const uint32_t n = ++g_dispatch_snapshots;
    if (!program || !prefixed(r.cs, program->key)) return;
    if (!rs.frame) return;
    for (Texture* t : bound_textures(rs, layout)) {
        const int index = snapshot_texture(t, *rs.frame);
        if (index < 0) continue;
        // The negative number marks a dispatch in the flush log: the third one shows as -3 and its
        // file starts with "snap_c3_".
        g_pending.push_back(
            {index, -int32_t(n),
             "snap_c" + std::to_string(n) + "_" + program->key.substr(0, 8) + texture_suffix(t),
             describe_texture(t)});
    }
}

// Discards queued work without writing files. The queue goes as well because its indices refer to
// the snapshots being freed.
void drop_trace_snapshots() {
    g_pending.clear();
    g_targets.clear();
    free_snapshots();
}

void flush_snapshots() {
    if (g_pending.empty() && g_targets.empty()) return;
    std::vector<PendingSnapshot> list;
    // Swapping empties the shared queue first, so the entries are handled once.
    list.swap(g_pending);
    for (const PendingSnapshot& p : list) {
        const Result<std::string> written = nvn::write_snapshot(p.index, p.path);
        log_message(LOG_INFO, "nvn.trace", "snapshot after draw %d: %s -> %s: %s", int(p.draw),
                    p.description.c_str(), written ? p.path.c_str() : "(not written)",
                    written ? written->c_str() : "");
    }
    std::vector<Ref<Texture>> targets;
    targets.swap(g_targets);
    // The references are released when this list goes out of scope, after every dump is done.
    for (Ref<Texture>& t : targets) {
        const std::string path = "trace_t" + std::to_string(t->id) + "_" + format_name(t.get()) + ".png";
        std::string detail;
        const bool dumped = dump_texture(t.get(), path, &detail);
        log_message(LOG_INFO, "nvn.trace", "target %s -> %s: %s", describe_texture(t.get()).c_str(),
                    dumped ? path.c_str() : "(not dumped)", dumped ? detail.c_str() : "");
    }
}

} // namespace zelk::nvn
