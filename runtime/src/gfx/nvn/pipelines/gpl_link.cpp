/*
 * Builds graphics pipelines out of four separately compiled parts and links them when a draw needs
 * one. gpl_link derives the part keys from the draw's state, gets each part through
 * gpl_schedule_parts and joins them in link_parts; where the caller allows it, missing shader
 * parts are queued instead and the draw is skipped. A successful link can queue an UpgradeJob,
 * which upgrade_thread turns into a better pipeline and publishes through a PipeUpgrade slot for
 * gpl_take_upgrade to collect. The part table, queues and counters sit in gpl_state() behind its
 * mutex, which is released while a part compiles.
 */
#include "gfx/nvn/pipelines/gpl_link.h"

#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/pipelines/compile_pacing.h"
#include "gfx/nvn/pipelines/compile_threads.h"
#include "gfx/nvn/pipelines/gpl_state.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipeline_cache.h"
#include "gfx/nvn/pipelines/pipeline_create.h"
#include "gfx/nvn/pipelines/pipeline_hooks.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/pipelines/raster_variants.h"
#include "gfx/nvn/pipelines/whole_pipeline.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/nvn/shaders/stage_modules.h"
#include "gfx/vulkan/vk_device.h"
#include "platform/thread_info.h"

namespace zelk::nvn {

using gfx::vk_entry_points;
using gfx::vk_struct;

namespace {

// Vulkan allows an optimised link only from libraries created with the retain flag, so
// kLinkTimeOptimise in link_parts relies on create_part having set kRetainLinkInfo.
constexpr VkPipelineCreateFlags kLibraryFlag = 0x800, kRetainLinkInfo = 0x800000, kLinkTimeOptimise = 0x400;

// Offsets count from the start of the payload; the extra 1 steps over the letter. There is no
// bounds check, so offset plus the value's size must fit the size given to blank_key.
template <typename T> void put(std::string& key, size_t offset, const T& value) {
    std::memcpy(key.data() + 1 + offset, &value, sizeof value);
}

// The zero fill matters: slots a key builder leaves unwritten compare equal, so equal states give
// equal keys. The letter keeps the four kinds of part apart in their one shared table.
std::string blank_key(char letter, size_t payload) {
    std::string key(1 + payload, '\0');
    key[0] = letter;
    return key;
}

// Read once, at the first call; a later change of the setting has no effect.
bool link_cache_on() {
    static const bool on = get_bool("nvn", "gpl_link_cache", false);
    return on;
}

// Shared by every part: the library subset, the dynamic states, the creation and its logs.
VkPipeline create_part(VkGraphicsPipelineCreateInfo& info, VkGraphicsPipelineLibraryFlagsEXT subset,
                       const char* name, bool use_cache) {
    gfx::Device* d = pipe_device();
    if (!d) return VK_NULL_HANDLE;
    // The caller's chain is hung behind the library struct, so a rendering info already in pNext
    // still reaches the driver. Afterwards info points at this local, so it is good for this one
    // creation only.
    auto library = vk_struct<VkGraphicsPipelineLibraryCreateInfoEXT>(
        VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT, const_cast<void*>(info.pNext));
    library.flags = subset;
    info.pNext = &library;
    info.flags |= kLibraryFlag;
    if (gpl_state().retain_link_info) info.flags |= kRetainLinkInfo;
    info.pDynamicState = dynamic_state_info();
    const uint64_t start = now_ns();
    VkPipeline part = VK_NULL_HANDLE;
    const VkResult r = create_graphics_pipeline(
        d->device, use_cache ? pipeline_cache_handle() : VK_NULL_HANDLE, info, &part);
    if (r != VK_SUCCESS) {
        log_message(LOG_ERROR, "nvn.gpl", "pipeline part (%s) failed (%d)", name, int(r));
        return VK_NULL_HANDLE;
    }
    // The clock counts nanoseconds; dividing by 1e6 reports milliseconds, so 2,500,000 becomes
    // 2.5.
    note_pipeline_created(double(now_ns() - start) / 1e6, name);
    return part;
}

// The returned struct keeps the module handle and the robust_ubo_info chain by pointer, so both
// must stay valid until the pipeline is created.
VkPipelineShaderStageCreateInfo stage_info(VkShaderStageFlagBits stage, VkShaderModule module) {
    auto s = vk_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                                                        const_cast<void*>(robust_ubo_info()));
    s.stage = stage;
    s.module = module;
    s.pName = "main";
    return s;
}

// Set by gpl_link around its four part requests so that gpl_schedule_parts can name the shaders of
// a slow part. It is per thread, so a background builder sees null and logs no such warning.
thread_local const GraphicsKey* t_draw_key = nullptr;

// Links the four parts; null on failure (logged when `log_failure`).
VkPipeline link_parts(const VkPipeline parts[4], const ProgLayout& layout, bool lto, bool use_cache,
                      VkResult* result) {
    gfx::Device* d = pipe_device();
    auto libraries =
        vk_struct<VkPipelineLibraryCreateInfoKHR>(VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR);
    // The count is fixed: a null handle among the parts is not allowed here, which is why gpl_link
    // checks the four before calling.
    libraries.libraryCount = 4;
    libraries.pLibraries = parts;
    auto info =
        vk_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &libraries);
    info.layout = layout.pipeline_layout;
    // Without the flag the driver only joins the compiled parts, which is quick; with it the
    // driver optimises across them, which takes longer but can give faster code.
    info.flags = lto ? kLinkTimeOptimise : 0;
    VkPipeline linked = VK_NULL_HANDLE;
    *result = create_graphics_pipeline(d->device, use_cache ? pipeline_cache_handle() : VK_NULL_HANDLE, info,
                                       &linked);
    return *result == VK_SUCCESS ? linked : VK_NULL_HANDLE;
}

} // namespace

// Modules with an equal hash share one part even when their handles differ. Without a hash the
// handle itself is the key, and a null module gives 0.
uint64_t canonical_key(VkShaderModule module) {
    uint64_t hash = 0;
    if (module && module_hash(module, hash)) return hash;
    return uint64_t(reinterpret_cast<uintptr_t>(module));
}

// Payload: count at 0, attributes from 8, instancing flags at 136, topology at 152. Sixteen
// attributes of 8 bytes end exactly at 136, hence the clamp.
std::string vertex_input_key(const GraphicsKey& k) {
    std::string key = blank_key('V', 160);
    const uint32_t n = std::min<uint32_t>(k.attr_count, 16);
    put(key, 0, n);
    // Copies the used attributes only, so leftovers in unused slots cannot split the key: with 3
    // attributes bytes 8 to 31 are written and 32 to 135 stay zero.
    std::memcpy(key.data() + 1 + 8, k.attrs, 8 * n);
    std::memcpy(key.data() + 1 + 136, k.binding_instanced, 16);
    key[1 + 152] = char(k.topology);
    return key;
}

// Holds what pre_raster_part bakes in: modules[0] is the vertex shader and modules[2] the optional
// geometry shader, 0 when absent. Any new state used by that builder must be added here, or draws
// that differ in it would share a part.
std::string pre_raster_key(const VkShaderModule modules[5], const ProgLayout& layout, RasterState raster) {
    std::string key = blank_key('P', 32);
    put(key, 0, canonical_key(modules[0]));
    put(key, 8, modules[2] ? canonical_key(modules[2]) : uint64_t(0));
    // The layout goes in by handle, so the same shaders under another pipeline layout get their
    // own part. Handles also make the key meaningful within this run only.
    put(key, 16, uint64_t(reinterpret_cast<uintptr_t>(layout.pipeline_layout)));
    key[1 + 24] = char(raster.polygon_mode);
    key[1 + 25] = char(raster.depth_clamp);
    key[1 + 26] = char(raster.minus_one);
    return key;
}

// No raster or blend state enters the key, so one fragment part serves every draw that has this
// shader and layout.
std::string fragment_shader_key(VkShaderModule fragment, const ProgLayout& layout) {
    std::string key = blank_key('F', 16);
    put(key, 0, canonical_key(fragment));
    put(key, 8, uint64_t(reinterpret_cast<uintptr_t>(layout.pipeline_layout)));
    return key;
}

// Payload: formats at 0, count at 32, depth and stencil formats at 36 and 40, samples at 44, blend
// arrays from 48, flags from 112. Only the first n colour targets are copied, so stale state of
// unused targets does not split the key.
std::string fragment_output_key(const GraphicsKey& k) {
    std::string key = blank_key('O', 120);
    const uint32_t n = std::min<uint32_t>(k.color_count, 8);
    std::memcpy(key.data() + 1, k.color_formats, 4 * n);
    put(key, 32, n);
    put(key, 36, k.depth_format);
    put(key, 40, k.stencil_format);
    // Sample counts 0 and 1 mean the same here and share a part.
    put(key, 44, k.samples ? k.samples : 1u);
    const uint8_t* fields[8] = {k.blend_enable, k.src_color, k.dst_color, k.src_alpha,
                                k.dst_alpha,    k.color_op,  k.alpha_op,  k.write_mask};
    // Each array has an 8-byte slot whatever n is: dst_color, f = 2, starts at 64, and the last
    // slot ends at 112, where the flags begin.
    for (int f = 0; f < 8; ++f)
        std::memcpy(key.data() + 1 + 48 + 8 * f, fields[f], n);
    key[1 + 112] = char(k.logic_op_enable);
    key[1 + 113] = char(k.logic_op);
    key[1 + 114] = char(k.alpha_to_coverage);
    return key;
}

VkPipeline vertex_input_part(const GraphicsKey& k) {
    // info points into input, so it must live until create_part returns.
    VertexInputState input;
    fill_vertex_input(k, input);
    auto info = vk_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    info.pVertexInputState = &input.info;
    info.pInputAssemblyState = &input.assembly;
    // The two shader parts always go through the pipeline cache; this one and the output part do
    // so only with retained link info or the link cache setting on.
    return create_part(info, VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT, "vertex input part",
                       gpl_state().retain_link_info || link_cache_on());
}

VkPipeline pre_raster_part(VkShaderModule vertex, VkShaderModule geometry, const ProgLayout& layout,
                           RasterState raster) {
    const gfx::Device* d = pipe_device();
    // The geometry entry is filled even for a null module; stageCount below then leaves it out, so
    // the driver does not read it.
    VkPipelineShaderStageCreateInfo stages[2] = {stage_info(VK_SHADER_STAGE_VERTEX_BIT, vertex),
                                                 stage_info(VK_SHADER_STAGE_GEOMETRY_BIT, geometry)};
    auto clip = vk_struct<VkPipelineViewportDepthClipControlCreateInfoEXT>(
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT);
    clip.negativeOneToOne = raster.minus_one != 0;
    auto viewport =
        vk_struct<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    // The struct belongs to an extension and may be chained only where the device has it.
    if (d && d->depth_clip_control) viewport.pNext = &clip;
    auto rs = vk_struct<VkPipelineRasterizationStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    rs.depthClampEnable = raster.depth_clamp != 0;
    rs.polygonMode = VkPolygonMode(raster.polygon_mode);
    // Vulkan requires a width of 1.0 unless wide lines are enabled; the zero of a blank struct
    // would be invalid.
    rs.lineWidth = 1.0f;
    // Carries no attachment formats: for this subset Vulkan looks only at the view mask, and the
    // formats belong to the fragment output part.
    auto rendering =
        vk_struct<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    auto info =
        vk_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering);
    info.stageCount = geometry ? 2 : 1;
    info.pStages = stages;
    info.pViewportState = &viewport;
    info.pRasterizationState = &rs;
    info.layout = layout.pipeline_layout;
    return create_part(info, VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT,
                       "pre-raster part", true);
}

VkPipeline fragment_shader_part(VkShaderModule fragment, const ProgLayout& layout) {
    VkPipelineShaderStageCreateInfo stage = stage_info(VK_SHADER_STAGE_FRAGMENT_BIT, fragment);
    // The key covers only the shader and the layout, so no other state of the draw may enter this
    // struct.
    auto depth = vk_struct<VkPipelineDepthStencilStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
    depth.maxDepthBounds = 1.0f;
    auto rendering =
        vk_struct<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    auto info =
        vk_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering);
    info.stageCount = 1;
    info.pStages = &stage;
    info.pDepthStencilState = &depth;
    info.layout = layout.pipeline_layout;
    return create_part(info, VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT, "fragment shader part",
                       true);
}

VkPipeline fragment_output_part(const GraphicsKey& k) {
    ColorOutputState output;
    fill_color_output(k, output);
    // The attachment formats reach the driver through output.rendering in the chain, and output
    // must outlive the call because info points into it.
    auto info = vk_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
                                                        &output.rendering);
    info.pColorBlendState = &output.blend;
    info.pMultisampleState = &output.multisample;
    return create_part(info, VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT,
                       "fragment output part", gpl_state().retain_link_info || link_cache_on());
}

// The first caller of a key adds its entry, builds without the lock and publishes the result;
// later callers return it or wait for it. Thus a part is compiled once, whichever thread asks
// first. A failed build is stored as finished with a null pipeline, so it is not tried again and
// each later caller gets null.
VkPipeline gpl_schedule_parts(const std::string& key, bool at_draw,
                              const std::function<VkPipeline()>& builder) {
    GplState& s = gpl_state();
    std::unique_lock<std::mutex> lock(s.mutex);
    auto found = s.parts.find(key);
    if (found != s.parts.end()) {
        if (found->second.state == 2) {
            if (at_draw) ++s.stats.ready;
            return found->second.pipeline;
        }
        const uint64_t start = now_ns();
        PartEntry& e = found->second;
        // The draw is now held up by a background compile, so that thread is boosted. The exchange
        // lets only the first waiting draw do it; a part being built by another draw has builder 0
        // and is left alone.
        if (at_draw && e.builder && !e.boosted->exchange(true)) boost_builder_thread(e.builder);
        // Entries are never removed while libraries run; the reference stays valid.
        s.cv.wait(lock, [&] { return e.state == 2 || s.shut_down; });
        // Only waits of draws are counted; a background caller waiting on the same part costs no
        // frame time.
        if (at_draw) {
            ++s.stats.waits;
            s.stats.wait_ms += double(now_ns() - start) / 1e6;
        }
        // Null here can also mean that the wait was cut short by shutdown.
        return e.state == 2 ? e.pipeline : VK_NULL_HANDLE;
    }
    // Inserting the entry under the lock is the claim: its state starts at 1, so any other thread
    // that asks for the key from now on waits instead of building.
    PartEntry& fresh = s.parts[key];
    if (!at_draw) fresh.builder = platform::current_thread_id();
    // A copy of the shared flag, so it can be read after the build without taking the mutex.
    auto boosted = fresh.boosted;
    // Compiling may take many milliseconds; holding the mutex would stall draws that only need
    // finished parts.
    lock.unlock();
    const uint64_t start = now_ns();
    VkPipeline part = builder();
    const double ms = double(now_ns() - start) / 1e6;
    // A draw that waited may have boosted this thread, so the compile priority is applied again
    // before it goes on to other work.
    if (boosted->load()) apply_compile_priority(true);
    lock.lock();
    PartEntry& e = s.parts[key];
    e.pipeline = part;
    e.state = 2;
    // Reports shader parts only, and only above 8 ms: a 12 ms fragment part at a draw is logged, a
    // 12 ms output part is not.
    if (at_draw && ms > 8 && (key[0] == 'P' || key[0] == 'F') && t_draw_key)
        log_message(LOG_WARN, "nvn.gpl",
                    "a %s part took %.1f ms at the draw (vs %s fs %s, polygon mode %d, depth clamp %d, neg "
                    "one %d, %u attributes)",
                    key[0] == 'P' ? "pre-raster" : "fragment", ms, stage_name(t_draw_key->vs),
                    stage_name(t_draw_key->fs), t_draw_key->polygon_mode, t_draw_key->depth_clamp,
                    t_draw_key->depth_minus_one, t_draw_key->attr_count);
    if (at_draw) {
        ++s.stats.parts_at_draw;
        s.stats.at_draw_ms += ms;
    } else {
        ++s.stats.parts_ahead;
        s.stats.ahead_ms += ms;
    }
    lock.unlock();
    // Waiters for different keys share one condition variable, so waking a single one could pick a
    // thread whose part is still missing.
    s.cv.notify_all();
    return part;
}

// The parts have room for vertex, geometry and fragment stages only, so tessellation and transform
// feedback must go to the whole pipeline.
bool link_eligible(const GraphicsKey& k) {
    return k.vs && k.fs && !k.xfb && !k.patch_points && !k.tcs && !k.tes;
}

namespace {

// With the mutex held: queues the part on the urgent queue unless it is known or queued.
void queue_exact_locked(GplState& s, const std::string& key, std::function<VkPipeline()> builder) {
    // An entry in the table may be finished or still being built; either way a second job would be
    // useless.
    if (s.parts.count(key)) return;
    if (!s.urgent_keys.insert(key).second) return;
    ++s.stats.urgent_parts;
    // The job runs later on another thread, so it owns copies of key and builder. The key leaves
    // urgent_keys only after the part is in the table; the other order would leave a gap in which
    // a draw could queue it twice.
    s.urgent.push_back([key, builder = std::move(builder)] {
        gpl_schedule_parts(key, false, builder);
        GplState& st = gpl_state();
        std::lock_guard<std::mutex> g(st.mutex);
        st.urgent_keys.erase(key);
    });
    update_pending_builds(s);
    s.cv.notify_all();
}

// Call with the mutex held. A failed part counts as finished too, so a draw does not defer for
// ever on a shader that cannot be compiled.
bool finished(const GplState& s, const std::string& key) {
    auto it = s.parts.find(key);
    return it != s.parts.end() && it->second.state == 2;
}

} // namespace

VkPipeline gpl_link(const GraphicsKey& key, const ProgLayout& layout, std::shared_ptr<PipeUpgrade>* upgrade,
                    bool* deferred) {
    if (deferred) *deferred = false;
    if (!link_eligible(key) || !gpl_enabled()) return VK_NULL_HANDLE;
    const uint64_t start = now_ns();
    VkShaderModule modules[5];
    // Modules come back as 0 vertex, 1 fragment, 2 geometry; without them the caller falls back to
    // the whole pipeline.
    if (!stage_modules(key, modules)) return VK_NULL_HANDLE;
    // Integer inputs predicted for programs not drawn yet take the signedness drawn last.
    const std::vector<gfx::spirv::IntAttribute> ints = integer_attributes(key);
    if (!ints.empty()) note_int_attr_signed(ints[0].is_signed);
    const RasterState raster = raster_state(key);
    note_raster_variant({raster.polygon_mode, raster.depth_clamp, raster.minus_one, 0});
    GplState& s = gpl_state();
    static const bool async = get_bool("nvn", "gpl_async", true);
    const std::string pre_key = pre_raster_key(modules, layout, raster);
    const std::string frag_key = fragment_shader_key(modules[1], layout);
    const VkShaderModule vertex = modules[0], geometry = modules[2], fragment = modules[1];
    // Queued builders outlive this call, so they capture by value, and the layout as a pointer:
    // the layout must stay alive until they have run.
    const ProgLayout* lp = &layout;
    // Instead of compiling in the middle of a frame, the missing shader parts are queued and the
    // draw is given up for now. Only these two are checked; the vertex input and output parts are
    // built below at the draw if need be. A later draw of the key comes back here until both are
    // finished.
    if (deferred && async && frame_started_recently()) {
        std::lock_guard<std::mutex> g(s.mutex);
        if (!s.shut_down && !(finished(s, pre_key) && finished(s, frag_key))) {
            if (!finished(s, pre_key))
                queue_exact_locked(s, pre_key,
                                   [=] { return pre_raster_part(vertex, geometry, *lp, raster); });
            if (!finished(s, frag_key))
                queue_exact_locked(s, frag_key, [=] { return fragment_shader_part(fragment, *lp); });
            ++s.stats.deferred;
            *deferred = true;
            return VK_NULL_HANDLE;
        }
    }
    t_draw_key = &key;
    // The requests run in the order written, each returning a finished part, waiting for one or
    // building it on this thread. These builders may capture by reference because they run before
    // the call returns.
    VkPipeline parts[4] = {
        gpl_schedule_parts(vertex_input_key(key), true, [&] { return vertex_input_part(key); }),
        gpl_schedule_parts(pre_key, true, [&] { return pre_raster_part(vertex, geometry, layout, raster); }),
        gpl_schedule_parts(frag_key, true, [&] { return fragment_shader_part(fragment, layout); }),
        gpl_schedule_parts(fragment_output_key(key), true, [&] { return fragment_output_part(key); }),
    };
    t_draw_key = nullptr;
    VkPipeline linked = VK_NULL_HANDLE;
    // One failed part rules out the link; linked stays null and this counts as a link failure
    // below.
    if (parts[0] && parts[1] && parts[2] && parts[3]) {
        VkResult r = VK_SUCCESS;
        linked = link_parts(parts, layout, s.lto_at_draw, link_cache_on() || s.lto_at_draw, &r);
        if (!linked)
            log_message(LOG_WARN, "nvn.gpl", "linking the parts failed (%d): vs %s fs %s", int(r),
                        stage_name(key.vs), stage_name(key.fs));
    }
    // Covers the whole call, including parts built or waited for, not just the link.
    const double ms = double(now_ns() - start) / 1e6;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (linked) {
        s.consecutive_failures = 0;
        s.ever_linked = true;
        ++s.stats.linked;
        s.stats.link_ms += ms;
        note_pipeline_created(ms, "linked pipeline");
        // The caller passes no slot when its upgrade comes from elsewhere, and mode 0 turns
        // upgrades off.
        if (upgrade && s.upgrade_mode != 0 && !s.shut_down) {
            *upgrade = std::make_shared<PipeUpgrade>();
            UpgradeJob job;
            job.key = key;
            // Only the address is kept, so the layout must outlive the queued job.
            job.layout = &layout;
            std::copy(parts, parts + 4, job.parts);
            // The slot is shared between the job and the caller's table entry; this is how the
            // result finds its way back.
            job.upgrade = *upgrade;
            s.upgrades.push_back(std::move(job));
            ++s.stats.upgrades_queued;
            update_pending_builds(s);
            s.upgrade_cv.notify_one();
        }
        return linked;
    }
    ++s.stats.link_failures;
    // Switches linking off only if it has never worked: 16 failures in a row before the first
    // success do it, while after one success ever_linked keeps it on whatever follows.
    if (++s.consecutive_failures >= 16 && !s.ever_linked && s.enabled.load()) {
        log_message(LOG_WARN, "nvn.gpl", "pipeline libraries never linked on this driver: switched off");
        s.enabled.store(false);
    }
    return VK_NULL_HANDLE;
}

void upgrade_thread() {
    platform::set_current_thread_name("nvn-gpl-up");
    apply_compile_priority(true);
    GplState& s = gpl_state();
    for (;;) {
        UpgradeJob job;
        int mode = 0;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.upgrade_cv.wait(lock, [&] { return s.shut_down || !s.upgrades.empty(); });
            // Shutdown wins over queued work: jobs still in the queue are dropped.
            if (s.shut_down) return;
            job = std::move(s.upgrades.front());
            s.upgrades.pop_front();
            // Counted under the same lock that takes the job off the queue, so the pending count
            // never misses it in between.
            ++s.running_upgrades;
            mode = s.upgrade_mode;
            update_pending_builds(s);
        }
        const uint64_t start = now_ns();
        VkPipeline better = VK_NULL_HANDLE;
        // Mode 2 links the same parts again with optimisation; any other mode compiles a whole
        // pipeline from the key.
        if (mode == 2) {
            VkResult r = VK_SUCCESS;
            better = link_parts(job.parts, *job.layout, true, true, &r);
            if (better) note_pipeline_created(double(now_ns() - start) / 1e6, "optimised link");
        } else {
            better = build_whole_pipeline(job.key, *job.layout);
        }
        const double ms = double(now_ns() - start) / 1e6;
        job.upgrade->pipeline = better;
        // The pipeline is written first and the state then stored with release order, so a render
        // thread that reads 1 also sees the handle. A failure is published too, as a null handle,
        // which lets the entry drop its slot.
        job.upgrade->state.store(1, std::memory_order_release);
        pace_compile();
        std::lock_guard<std::mutex> g(s.mutex);
        --s.running_upgrades;
        if (better) {
            ++s.stats.upgrades_built;
            s.stats.upgrade_ms += ms;
        } else {
            ++s.stats.upgrades_failed;
        }
        update_pending_builds(s);
    }
}

void gpl_take_upgrade(VkPipeline& pipeline, VkPipeline& optimised, std::shared_ptr<PipeUpgrade>& upgrade) {
    // Does nothing until the upgrade thread has published; the acquire pairs with its release
    // store.
    if (!upgrade || upgrade->state.load(std::memory_order_acquire) != 1) return;
    if (VkPipeline better = upgrade->pipeline) {
        // Ownership moves to the caller's entry, so the slot must no longer hold the handle.
        upgrade->pipeline = VK_NULL_HANDLE;
        // For the A/B comparison both pipelines are kept, and the linked one stays in place.
        if (get_int("nvn", "gpl_ab", 0) > 0) {
            optimised = better;
        } else {
            VkPipeline old = pipeline;
            pipeline = better;
            if (old)
                retire_pipeline_object([old] {
                    if (gfx::Device* d = pipe_device())
                        vk_entry_points.vkDestroyPipeline(d->device, old, nullptr);
                });
        }
        std::lock_guard<std::mutex> g(gpl_state().mutex);
        ++gpl_state().stats.upgrades_taken;
    }
    // Reached for a failed upgrade as well: the linked pipeline then stays for good and the slot
    // is not polled again.
    upgrade->state.store(2);
    upgrade.reset();
}

// Builds the pre-raster part of one raster variant ahead of its draw. The blank key carries just
// the stages, which is what stage_modules is given to work with; both the vertex and the fragment
// shader are required because the layout is made from the whole program.
void build_background_part(const PartJob& job) {
    if (!pipe_device() || !gpl_enabled() || !job.vertex || !job.fragment) return;
    GraphicsKey key{};
    key.vs = job.vertex;
    key.fs = job.fragment;
    key.gs = job.geometry;
    VkShaderModule modules[5];
    if (!stage_modules(key, modules)) return;
    ProgramKey program;
    program.stages[0] = job.vertex;
    program.stages[1] = job.fragment;
    program.stages[2] = job.geometry;
    const ProgLayout* layout = make_prog_layout(program);
    if (!layout) return;
    const RasterState raster{job.variant.polygon_mode, job.variant.depth_clamp, job.variant.minus_one};
    const VkShaderModule vertex = modules[0], geometry = modules[2];
    // Uses the same key function as gpl_link, so a later draw with these modules, layout and
    // raster state finds this part. The reference captures are fine, since the builder runs inside
    // the call.
    gpl_schedule_parts(pre_raster_key(modules, *layout, raster), false,
                       [&] { return pre_raster_part(vertex, geometry, *layout, raster); });
}

// Checks the two shader parts only and neither builds nor waits for one. True means they are
// finished, not that they succeeded.
bool parts_ready(const GraphicsKey& key, const ProgLayout& layout) {
    GplState& s = gpl_state();
    if (!s.enabled.load(std::memory_order_acquire) || !link_eligible(key)) return false;
    VkShaderModule modules[5];
    if (!stage_modules(key, modules)) return false;
    const std::string pre_key = pre_raster_key(modules, layout, raster_state(key));
    const std::string frag_key = fragment_shader_key(modules[1], layout);
    std::lock_guard<std::mutex> g(s.mutex);
    return finished(s, pre_key) && finished(s, frag_key);
}

bool gpl_ab_window() {
    static const int64_t length = get_int("nvn", "gpl_ab", 0);
    if (length <= 0) return false;
    static std::atomic<int64_t> last{-1};
    const uint64_t present = presents_so_far();
    // With a length of 600, presents 0 to 599 are window 0 and use the linked pipelines; 600 to
    // 1199 are window 1 and use the optimised ones.
    const int64_t window = int64_t(present / uint64_t(length));
    // The exchange makes each change of window log once; starting from -1 lets the first window
    // log too.
    if (last.exchange(window) != window)
        log_message(LOG_INFO, "nvn.gpl", "ab: present %lld starts a window of %s pipelines",
                    (long long)(window * length), window % 2 ? "optimised" : "linked");
    return window % 2 == 1;
}

GplCounts gpl_counts() {
    GplState& s = gpl_state();
    std::lock_guard<std::mutex> g(s.mutex);
    // The values are matched by position, so they must follow the field order of GplCounts.
    return {s.stats.linked, s.stats.link_failures,  s.stats.deferred,       s.stats.urgent_parts,
            s.parts.size(), s.stats.upgrades_built, s.stats.upgrades_taken, s.stats.upgrades_failed};
}

} // namespace zelk::nvn
