/*
 * Mirrors whole NVN texture and sampler pools in Vulkan descriptor sets, so that shaders can index
 * a pool by id. Each pair of pools owns a few sets; set_for picks one that the GPU is done with
 * and rewrites only the ids registered since that set was last written, going by the pools'
 * registration counters. Before that, pool_textures_to_prepare lists the textures that are not
 * ready for sampling, because set_for shows a dummy for them and has to write them again later. An
 * optional feedback buffer reports which ids the shaders touched and refreshes the use stamps of
 * those textures. The free functions at the end wrap a single writer whose lists belong to the
 * render thread, and they post change notices from other threads to it.
 */
#include "gfx/nvn/bind/pool_array_sets.h"

#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/api/descriptor_pool.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/api/sampler_pool.h"
#include "gfx/nvn/bind/residency_feedback.h"
#include "gfx/nvn/bind/sampler_cache.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/replay/barriers.h"
#include "gfx/nvn/replay/replay_state.h"
#include "gfx/nvn/shaders/residency_decision.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/residency_ops.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_dummies.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_image.h"
#include "gfx/nvn/textures/texture_pool.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_views.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_gauges.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace zelk::nvn {

// One descriptor set and the pool state it reflects. Comparing the stored versions with the pools'
// counters tells which ids it lacks.
struct PoolArrayWriter::SetEntry {
    VkDescriptorSet set = VK_NULL_HANDLE;
    bool written = false;
    uint64_t texture_version = 0, sampler_version = 0;
    // Submission serials. previous_use is the last submission before the one in last_use, which
    // set_for needs while last_use is still being recorded.
    uint64_t last_use = 0, previous_use = 0;
    // Ids that show a dummy although their entry holds a texture: waiting ones are not in their
    // sampled layout yet, held ones are on the not-ready list. Neither shows up in the
    // registration log, so they are remembered here.
    std::vector<uint32_t> waiting, held;
};

// The sets for one combination of texture pool and sampler pool. The references keep both pools
// alive, so comparing their addresses identifies the pair.
struct PoolArrayWriter::Pair {
    Ref<TexturePool> textures;
    Ref<SamplerPool> samplers;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    std::vector<SetEntry> sets;
    // Index of the set handed out last, or -1 before the first one.
    int32_t current = -1;
    uint64_t last_use = 0;
    // Owned by the pair and freed in release() or through retire(). Null when feedback is off.
    PoolFeedback* feedback = nullptr;
};

// Remembers what a texture pool held at the last full scan, so that later calls look only at
// textures whose layout changed.
struct PoolArrayWriter::Watcher {
    Ref<TexturePool> pool;
    uint64_t seen_version = 0, seen_images = 0;
    // These pointers hold no reference and are only compared, not followed.
    std::unordered_set<const Texture*> seen; // the textures the pool held at the last full scan
    bool dirty = true;
    uint64_t last_use = 0;
    std::vector<Ref<Texture>> changed; // seen textures that changed layout since the last look
};

namespace {

// In the same order as the limits array filled in query_pool_arrays_facts: sampled images per set
// and per stage, samplers per set and per stage, resources per stage, and descriptors in all
// pools.
constexpr uint32_t kNeeded[6] = {131584, 131328, 4608, 4352, 135680, 270336};

GaugeCounter& pool_sets_gauge() {
    // Allocated once and not freed, so the counter is still there for code that runs during static
    // destruction.
    static GaugeCounter* g = new GaugeCounter("nvn.pool_sets");
    return *g;
}
GaugeCounter& pool_descriptors_gauge() {
    static GaugeCounter* g = new GaugeCounter("nvn.pool_descriptors_written");
    return *g;
}
GaugeCounter& pool_full_scans_gauge() {
    static GaugeCounter* g = new GaugeCounter("nvn.pool_full_scans");
    return *g;
}

PoolFeedback* device_feedback(gfx::Device& d) {
    return make_pool_feedback(d);
}
void device_free_feedback(gfx::Device& d, PoolFeedback* f) {
    free_pool_feedback(d, f);
}

// A changed list this long costs more to walk than a full scan.
constexpr size_t kChangedListCap = 4096;

// The ids registered since a version, sorted and unique; false when the log cannot cover the gap.
template <class P>
bool changes_since(P* pool, uint64_t version, uint64_t& now, std::vector<uint32_t>& ids, uint32_t limit) {
    // The log has the newest id at its end and one entry per registration, so the last (now -
    // version) entries are the changes. With version 10, now 13 and a log ending in 7, 2, 7, the
    // result is 2, 7.
    ids.clear();
    now = 0;
    // A missing pool has no changes and reports version 0, so a set written for it does not go out
    // of date on that side.
    if (!pool) return true;
    std::shared_lock lock(pool->lock);
    now = pool->registrations;
    // A counter behind the stored version would make the subtraction below wrap around; the caller
    // rewrites everything instead.
    if (version > now) return false;
    const uint64_t count = now - version;
    // The log may hold fewer entries than there were registrations. A partial list would leave old
    // descriptors in the set, so it is refused.
    if (pool->recent_ids.size() < count) return false;
    ids.assign(pool->recent_ids.end() - std::ptrdiff_t(count), pool->recent_ids.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // Ids past the end of the descriptor array have no element to write.
    std::erase_if(ids, [&](uint32_t id) { return id >= limit; });
    return true;
}

template <class P> uint64_t version_of(P* pool) {
    if (!pool) return 0;
    // The counter changes under this lock, for instance in note_texture_changed, so reading it
    // needs the lock as well.
    std::shared_lock lock(pool->lock);
    return pool->registrations;
}

bool shares_image(Texture* a, Texture* b) {
    // Two Texture objects may share one GPU object. A change to that object then concerns the pool
    // entries of both.
    return a == b || (a->gpu && b->gpu && a->gpu == b->gpu);
}

} // namespace

PoolArraysDecision decide_pool_arrays(const PoolArraysFacts& f) {
    PoolArraysDecision d;
    d.usable = f.descriptor_indexing && f.partially_bound && f.sampled_update_after_bind && f.non_uniform;
    // A single limit below its minimum rules the feature out.
    for (int i = 0; i < 6; ++i)
        d.usable = d.usable && f.limits[i] >= kNeeded[i];
    // The number of whole sets that fit into the device-wide limit, kept between 2 and 8: a limit
    // of 1000000 gives 3, and 5000000 gives 18, cut to 8.
    d.sets_per_pair = std::clamp<uint32_t>(f.limits[5] / 270336u, 2u, 8u);
    char text[512];
    std::snprintf(text, sizeof text,
                  "pool arrays: descriptor indexing %d, partially bound %d, sampled images update after bind "
                  "%d, non-uniform "
                  "indexing %d; update-after-bind limits: %u sampled images per set, %u per stage, %u "
                  "samplers per set, %u per "
                  "stage, %u resources per stage, %u in all pools: %s",
                  int(f.descriptor_indexing), int(f.partially_bound), int(f.sampled_update_after_bind),
                  int(f.non_uniform), f.limits[0], f.limits[1], f.limits[2], f.limits[3], f.limits[4],
                  f.limits[5],
                  d.usable ? "usable" : "NOT usable: programs that sample through the pools are not drawn");
    d.line = text;
    return d;
}

PoolArraysFacts query_pool_arrays_facts(gfx::Device& d) {
    auto f12 = gfx::vk_struct<VkPhysicalDeviceVulkan12Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    // The 1.2 structure is chained behind the general one, so one call fills both. The properties
    // below work the same way.
    auto f = gfx::vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f12);
    gfx::vk_entry_points.vkGetPhysicalDeviceFeatures2(d.physical_device, &f);
    auto p12 = gfx::vk_struct<VkPhysicalDeviceVulkan12Properties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES);
    auto p =
        gfx::vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &p12);
    gfx::vk_entry_points.vkGetPhysicalDeviceProperties2(d.physical_device, &p);
    PoolArraysFacts out;
    out.descriptor_indexing = f12.descriptorIndexing;
    out.partially_bound = f12.descriptorBindingPartiallyBound;
    out.sampled_update_after_bind = f12.descriptorBindingSampledImageUpdateAfterBind;
    out.non_uniform = f12.shaderSampledImageArrayNonUniformIndexing;
    // The order must stay that of kNeeded and of the printed line, since both go by index.
    const uint32_t limits[6] = {p12.maxDescriptorSetUpdateAfterBindSampledImages,
                                p12.maxPerStageDescriptorUpdateAfterBindSampledImages,
                                p12.maxDescriptorSetUpdateAfterBindSamplers,
                                p12.maxPerStageDescriptorUpdateAfterBindSamplers,
                                p12.maxPerStageUpdateAfterBindResources,
                                p12.maxUpdateAfterBindDescriptorsInAllPools};
    std::copy(limits, limits + 6, out.limits);
    return out;
}

VkDescriptorSetLayout make_pool_arrays_layout(gfx::Device& d, const PoolArrayShape& s) {
    const VkShaderStageFlags all = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;
    // Binding 0 is the sampler pool, 1 the textures as 2D arrays, 2 the same textures as cubes,
    // and 3 the feedback buffer. An id is the element index in bindings 0 to 2.
    const VkDescriptorSetLayoutBinding b[4] = {
        {0, VK_DESCRIPTOR_TYPE_SAMPLER, s.samplers, all, nullptr},
        {1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, s.textures, all, nullptr},
        {2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, s.textures, all, nullptr},
        {3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, all, nullptr}};
    // Update after bind allows rewriting a set that is already bound in a command buffer not yet
    // submitted. Partially bound allows elements that no shader reads to be invalid.
    const VkDescriptorBindingFlags flag =
        VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT | VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT;
    // The buffer needs no flag, because it is written once, right after the set is allocated.
    const VkDescriptorBindingFlags flags[4] = {flag, flag, flag, 0};
    // Both arrays describe four bindings; without feedback the count leaves the last one out.
    const uint32_t count = s.feedback ? 4 : 3;
    auto bf = gfx::vk_struct<VkDescriptorSetLayoutBindingFlagsCreateInfo>(
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO);
    bf.bindingCount = count;
    bf.pBindingFlags = flags;
    auto ci =
        gfx::vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    ci.bindingCount = count;
    ci.pBindings = b;
    // The layout flag must go with the pool flag that set_for derives from the same field, as
    // Vulkan allocates such layouts only from pools created for them.
    if (s.update_after_bind) {
        ci.pNext = &bf;
        ci.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT;
    }
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    if (gfx::vk_entry_points.vkCreateDescriptorSetLayout(d.device, &ci, nullptr, &layout) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    gfx::vk_descriptor_set_layouts_gauge().add(1);
    return layout;
}

PoolArrayCalls PoolArrayCalls::device_calls() {
    // The pointers are copied here, so the entry points must be loaded before this is called.
    auto& vk = gfx::vk_entry_points;
    return {vk.vkCreateDescriptorPool, vk.vkDestroyDescriptorPool, vk.vkAllocateDescriptorSets,
            vk.vkUpdateDescriptorSets};
}

PoolArrayWriter::PoolArrayWriter(gfx::Device* device, VkDescriptorSetLayout layout,
                                 const PoolArrayShape& shape, uint32_t sets_per_pair,
                                 const PoolArrayCalls& calls)
    : device_(device), layout_(layout), shape_(shape), sets_per_pair_(sets_per_pair), calls_(calls) {
    // Default hooks for asking about and waiting on submissions and for the feedback buffers. The
    // code that uses them tests for null: without completed, no submission counts as finished.
    completed = completed_serial;
    wait = wait_serial;
    make_feedback = device_feedback;
    free_feedback = device_free_feedback;
}

PoolArrayWriter::~PoolArrayWriter() {
    release();
}

// Destroys at once rather than deferring, so the GPU must be done with the sets. A second call
// finds empty lists and does nothing, which lets the destructor follow an explicit release.
void PoolArrayWriter::release() {
    for (auto& p : pairs_) {
        if (p->pool && device_) {
            // Destroying the pool frees its sets with it, so they are not freed one by one.
            calls_.destroy_pool(device_->device, p->pool, nullptr);
            gfx::vk_descriptor_pools_gauge().sub(1);
        }
        if (p->feedback && device_ && free_feedback) free_feedback(*device_, p->feedback);
        pool_sets_gauge().sub(int64_t(p->sets.size()));
    }
    pairs_.clear();
    not_ready_.clear();
    watchers_.clear();
    changed_.clear();
}

// The deferred destroy of a pair unused for 2000 submissions: its descriptor pool and feedback
// buffers go once the GPU is past the submissions that used them.
void PoolArrayWriter::retire(std::unique_ptr<Pair>& p) {
    pool_sets_gauge().sub(int64_t(p->sets.size()));
    const VkDescriptorPool pool = p->pool;
    PoolFeedback* feedback = p->feedback;
    // Ownership moves into the deferred job below; the pair itself is erased as soon as this
    // returns.
    p->feedback = nullptr;
    gfx::Device* d = device_;
    const PFN_vkDestroyDescriptorPool destroy = calls_.destroy_pool;
    void (*free_fb)(gfx::Device&, PoolFeedback*) = free_feedback;
    // Captures plain values and not this, so the job does not depend on the writer when it runs.
    // The device must still exist then.
    defer_destroy([d, pool, feedback, destroy, free_fb] {
        destroy(d->device, pool, nullptr);
        gfx::vk_descriptor_pools_gauge().sub(1);
        if (feedback && free_fb) free_fb(*d, feedback);
    });
}

// Searches from the back, so the watcher added last is found first.
PoolArrayWriter::Watcher* PoolArrayWriter::watcher_of(const TexturePool* pool) const {
    for (auto it = watchers_.rbegin(); it != watchers_.rend(); ++it)
        if ((*it)->pool.get() == pool) return it->get();
    return nullptr;
}

void PoolArrayWriter::note_layout_change(Texture* t, uint32_t layout) {
    // Only a move away from the sampled layout calls for work. The move into it is picked up by
    // waiting_ready when the next set is chosen.
    if (!t || watchers_.empty() || !t->gpu || layout == sampled_layout(*t->gpu)) return;
    // When the list is full, every watcher is sent to a full scan, which covers the dropped
    // entries. The new texture is then recorded as usual.
    if (changed_.size() >= kChangedListCap) {
        for (auto& w : watchers_)
            w->dirty = true;
        changed_.clear();
    }
    changed_.push_back(Ref<Texture>::share(t));
}

// Textures found not ready are shown as the dummy until a new image was made somewhere: then
// every watcher scans again and the held ids are written again.
bool PoolArrayWriter::not_ready_sweep() {
    // The generation is the one stored at the latest note_not_ready, so nothing happens until an
    // image has been made after that.
    if (not_ready_.empty() || gpu::image_generation() == not_ready_generation_) return false;
    // With the list empty, texture_info tries these textures again instead of reporting them as
    // held.
    not_ready_.clear();
    for (auto& w : watchers_)
        w->dirty = true;
    for (auto& p : pairs_)
        for (SetEntry& s : p->sets) {
            // Moved to waiting because only waiting ids are added to the next partial write; a
            // held id would otherwise keep its dummy.
            s.waiting.insert(s.waiting.end(), s.held.begin(), s.held.end());
            s.held.clear();
        }
    return true;
}

// True means that the prepare step and set_for have something to do for this pair. It is not a
// pure query, since the sweep may clear the not-ready list and mark watchers dirty.
bool PoolArrayWriter::pool_pair_dirty(TexturePool* textures, SamplerPool* samplers) {
    if (not_ready_sweep() || !changed_.empty()) return true;
    if (textures) {
        const Watcher* w = watcher_of(textures);
        // The same three conditions that make pool_textures_to_prepare scan the whole pool.
        if (!w || w->dirty || w->seen_images != gpu::image_generation() ||
            w->seen_version != version_of(textures))
            return true;
    }
    return stale(textures, samplers);
}

// Appends the pool's textures that need work before sampling. A full scan runs only when the pool,
// the image generation or the dirty flag calls for it; otherwise only the watcher's own changed
// list is looked at.
void PoolArrayWriter::pool_textures_to_prepare(TexturePool* pool, std::vector<Texture*>& list,
                                               uint64_t serial) {
    if (!pool) return;
    Watcher* w = watcher_of(pool);
    if (!w) {
        // A new watcher starts dirty, so its first call scans the whole pool.
        watchers_.push_back(std::make_unique<Watcher>());
        w = watchers_.back().get();
        w->pool = Ref<TexturePool>::share(pool);
    }
    w->last_use = serial;
    not_ready_sweep();
    // The shared list is emptied by whichever pool is prepared first, so each entry is handed to
    // every watcher that has seen the texture. Dirty watchers are passed over because their full
    // scan finds it anyway.
    for (Ref<Texture>& t : changed_)
        for (auto& other : watchers_) {
            if (other->dirty || !other->seen.count(t.get())) continue;
            if (other->changed.size() >= kChangedListCap) {
                // An overlong list is given up for a full scan, as in note_layout_change.
                other->dirty = true;
                other->changed.clear();
            } else {
                other->changed.push_back(t);
            }
        }
    changed_.clear();
    // A texture marked as having no image cannot be prepared and is left out. The rest need work
    // if the image is missing, the layout is wrong or the CPU has written to the data.
    auto needs = [](Texture* t) {
        const gpu::TexGpu* g = t->gpu;
        if (g && g->no_image) return false;
        return !g || !g->image.image || g->current_layout != sampled_layout(*g) || cpu_written(*t);
    };
    // The caller's list may already hold entries; the duplicate test further down covers only what
    // this call adds.
    const size_t first = list.size();
    // Read before the scan takes the lock. A registration that slips in between leaves
    // seen_version behind, so the next call scans again instead of missing it.
    const uint64_t version = version_of(pool), images = gpu::image_generation();
    if (w->dirty || w->seen_version != version || w->seen_images != images) {
        w->seen.clear();
        w->changed.clear();
        std::shared_lock lock(pool->lock);
        const size_t n = std::min<size_t>(pool->entries.size(), shape_.textures);
        for (size_t id = 0; id < n; ++id) {
            const TexturePoolEntry& e = pool->entries[id];
            // A texture can be registered under several ids; the insert fails from the second one
            // on, so it is listed once.
            if (!e.registered || !e.texture || !w->seen.insert(e.texture.get()).second) continue;
            if (needs(e.texture.get())) list.push_back(e.texture.get());
        }
        w->dirty = false;
        w->seen_version = version;
        w->seen_images = images;
        ++stats_.full_scans;
        pool_full_scans_gauge().add(1);
        return;
    }
    static uint64_t alone = 0;
    for (Ref<Texture>& t : w->changed) {
        if (t->refs.load(std::memory_order_acquire) == 1) {
            // Left the pool since the scan: nothing samples it through the pool any more.
            if (++alone <= 20 || alone % 1000 == 0)
                log_message(LOG_INFO, "nvn.pipe",
                            "pool arrays: texture %u (finalized %d) is kept by the watch list alone (%llu "
                            "times so far)",
                            t->id, int(t->finalized), (unsigned long long)alone);
            continue;
        }
        // The layout may have been put right since the change was noted, so the need is tested
        // again.
        if (needs(t.get()) &&
            std::find(list.begin() + std::ptrdiff_t(first), list.end(), t.get()) == list.end())
            list.push_back(t.get());
    }
    w->changed.clear();
}

// Null when the pair does not exist yet as well as when it has no feedback buffer.
PoolFeedback* PoolArrayWriter::feedback_of(TexturePool* textures, SamplerPool* samplers) const {
    for (const auto& p : pairs_)
        if (p->textures.get() == textures && p->samplers.get() == samplers) return p->feedback;
    return nullptr;
}

// Works in two halves per pair. It first reads the words of an earlier copy that the GPU has
// finished, then records the next copy and clears the buffer for a new round.
void PoolArrayWriter::feedback_record(Frame& frame) {
    auto& vk = gfx::vk_entry_points;
    const uint64_t done = completed ? completed() : 0;
    for (auto& pair : pairs_) {
        PoolFeedback* f = pair->feedback;
        if (!f) continue;
        // Before that serial completes, the GPU may still be writing to the readback buffer.
        if (f->pending && done >= f->serial) {
            f->pending = false;
            // A round marked as skipped is dropped unread, but its pending flag is cleared so that
            // the next copy can be recorded.
            if (!f->skip && f->readback.mapped) {
                // Makes the GPU's writes visible to the CPU when the mapped memory is not
                // coherent.
                if (device_) gfx::invalidate_buffer(*device_, f->readback);
                ++stats_.feedback_reads;
                const auto* words = static_cast<const uint32_t*>(f->readback.mapped);
                if (TexturePool* pool = pair->textures.get()) {
                    std::shared_lock lock(pool->lock);
                    const size_t n =
                        std::min<size_t>({pool->entries.size(), shape_.textures, kPoolFeedbackBytes / 4});
                    for (size_t i = 0; i < n; ++i) {
                        if (!words[i]) continue;
                        const TexturePoolEntry& e = pool->entries[i];
                        // The words describe an earlier submission, and the id may have been
                        // unregistered since.
                        if (!e.registered || !e.texture) continue;
                        gpu::TexGpu* g = e.texture->gpu;
                        if (g && g->image.image && !g->no_image) stamp_texture_use(*g);
                    }
                }
            }
        }
        // Each pair has one readback buffer, so only one copy is in flight at a time. Until it is
        // read, the shaders keep adding to the same words.
        if (f->pending || !frame.cmd) continue;
        // Shader writes to the words must be finished and visible before the copy reads them.
        full_barrier(frame.cmd, "feedback_record", 200);
        const VkBufferCopy region{0, 0, kPoolFeedbackBytes};
        vk.vkCmdCopyBuffer(frame.cmd, f->feedback.buffer, f->readback.buffer, 1, &region);
        // The clear must wait for the copy's reads of the same words.
        narrow_barrier(frame.cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, "feedback_record",
                       202);
        vk.vkCmdFillBuffer(frame.cmd, f->feedback.buffer, 0, kPoolFeedbackBytes, 0);
        // Later shaders may not write their words until the clear is done, or the clear could wipe
        // them.
        full_barrier(frame.cmd, "feedback_record", 204);
        // The skip mark belongs to the round just copied; next_skip starts afresh for the round
        // now beginning.
        f->skip = f->next_skip;
        f->pending = true;
        f->next_skip = false;
        f->serial = frame.serial;
        ++stats_.feedback_copies;
    }
}

// Binding 3 of a new set: the pair's feedback buffer, else the first pair's that has one (the
// shaders still write somewhere valid; those words only keep textures resident).
void PoolArrayWriter::write_feedback_binding(const Pair& pair, VkDescriptorSet set) {
    const PoolFeedback* f = pair.feedback;
    for (size_t i = 0; !f && i < pairs_.size(); ++i)
        f = pairs_[i]->feedback;
    // If no pair has a buffer, binding 3 stays unwritten.
    if (!f) return;
    const VkDescriptorBufferInfo info{f->feedback.buffer, 0, VK_WHOLE_SIZE};
    auto w = gfx::vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = set;
    w.dstBinding = 3;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &info;
    calls_.update(device_->device, 1, &w, 0, nullptr);
}

void PoolArrayWriter::note_not_ready(Texture* t) {
    if (!t) return;
    // Updated even when the texture is already listed, so the sweep waits for an image made after
    // the latest notice.
    not_ready_generation_ = gpu::image_generation();
    for (const Ref<Texture>& r : not_ready_)
        if (r.get() == t) return;
    not_ready_.push_back(Ref<Texture>::share(t));
}

// Counts a changed texture as a new registration of each id that holds it. Sets then find these
// ids through changes_since and rewrite only those elements.
void PoolArrayWriter::note_texture_changed(Texture* texture) {
    if (!texture) return;
    for (auto& pair : pairs_) {
        TexturePool* pool = pair->textures.get();
        if (!pool) continue;
        // The newest watcher of a pool it has scanned at its current version, without the texture
        // among what it saw: no row holds it.
        if (!texture->gpu || texture->gpu->refs <= 1)
            if (const Watcher* w = watcher_of(pool);
                w && !w->dirty && !w->seen.count(texture) && w->seen_version == version_of(pool))
                continue;
        // Exclusive, because the loop changes the counter and the log that other threads read
        // under the shared lock.
        std::unique_lock lock(pool->lock);
        const size_t n = std::min<size_t>(pool->entries.size(), shape_.textures);
        for (size_t id = 0; id < n; ++id) {
            const TexturePoolEntry& e = pool->entries[id];
            if (!e.registered || !e.texture || !shares_image(e.texture.get(), texture)) continue;
            // The counter and the log must grow together, since changes_since relies on one log
            // entry per registration.
            ++pool->registrations;
            note_recent_id(pool->recent_ids, uint32_t(id));
        }
    }
}

// Fills out with a usable descriptor in every case and returns true only for a real view. Of the
// failures, waiting and held mark those to be tried again; the others keep the dummy until the id
// is written again.
bool PoolArrayWriter::texture_info(TexturePool* pool, uint32_t id, bool cube, VkDescriptorImageInfo& out,
                                   bool& waiting, bool& held) {
    waiting = held = false;
    // Binding 1 views every texture as a 2D array (a 2D texture is one layer), binding 2 as a cube.
    out = {VK_NULL_HANDLE, dummy_view(kDummyFloat, cube ? kDummyCube : kDummy2DArray),
           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    if (!pool) return false;
    Ref<Texture> t;
    TextureViewDesc view{};
    bool has_view = false;
    {
        // The entry is copied under the lock, which is let go before the image and view work
        // below. The reference keeps the texture alive if the id is unregistered meanwhile.
        std::shared_lock lock(pool->lock);
        if (id >= pool->entries.size()) return false;
        const TexturePoolEntry& e = pool->entries[id];
        if (!e.registered || !e.texture) return false;
        t = e.texture;
        view = e.view;
        has_view = e.has_view;
    }
    if (!t->format_row) return false;
    // A target given by the view overrides the texture's, so one texture can appear in different
    // arrays under different ids.
    const int32_t target = has_view && view.has_target ? int32_t(view.target) : t->desc.target;
    // 2D, 2D array, rectangle, cube, cube array in the 2D array; cubes and square 6n-layer arrays as cubes.
    const bool in_2d = target == 1 || target == 4 || target == 7 || target == 8 || target == 9;
    // A 64x64 array with 12 layers holds two whole cubes and qualifies; with 8 layers it does not.
    const bool square_layers =
        target == 4 && t->desc.width == t->desc.height && t->layer_count >= 6 && t->layer_count % 6 == 0;
    const bool in_cube = target == 8 || target == 9 || square_layers;
    // A texture that does not fit this array is not an error: most often the same id has its real
    // view in the other binding.
    if (cube ? !in_cube : !in_2d) return false;
    for (const Ref<Texture>& r : not_ready_)
        if (r.get() == t.get()) {
            held = true;
            return false;
        }
    gpu::TexGpu* g = ensure_texture_gpu(t.get());
    if (!g || !g->image.image || g->no_image) return false;
    if (g->current_layout != sampled_layout(*g)) {
        // The descriptor would name the sampled layout, which the image is not in yet, so the id
        // is remembered and written once it is.
        waiting = true;
        return false;
    }
    // The shaders read these arrays as float, and Vulkan requires the view's numeric type to
    // match. Waiting would not help, so the id is not marked.
    if (t->format_row->sint || t->format_row->uint) {
        static std::atomic<bool> once{false};
        if (!once.exchange(true))
            log_message(
                LOG_INFO, "nvn.pipe",
                "pool arrays: integer textures (texture %u, %s, first) stay the dummy in the float arrays",
                t->id, t->format_row->name);
        return false;
    }
    ViewRequest req;
    req.type = cube ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    if (has_view && view.has_levels)
        req.base_level = uint32_t(std::max(0, view.base_level)),
        req.level_count = uint32_t(std::max(0, view.num_levels));
    if (has_view && view.has_layers)
        req.base_layer = uint32_t(std::max(0, view.min_layer)),
        req.layer_count = uint32_t(std::max(0, view.num_layers));
    // A CUBE view must have exactly six layers; the base layer given by the view still applies.
    if (cube) req.layer_count = 6; // the first cube of a cube array
    if (has_view && view.has_format)
        if (const NvnFormatInfo* row = nvn_format_info(int32_t(view.format))) req.format = row->vk_format;
    // Codes 0 to 5 shift by one because Vulkan puts IDENTITY before ZERO: 5 becomes 6, the alpha
    // component. Codes outside that range give identity.
    auto sw = [](int32_t c) {
        return c >= 0 && c <= 5 ? VkComponentSwizzle(c + 1) : VK_COMPONENT_SWIZZLE_IDENTITY;
    };
    const bool hs = has_view && view.has_swizzle;
    req.swizzle = {sw(hs ? int32_t(view.swizzle_r) : t->desc.swizzle[0]),
                   sw(hs ? int32_t(view.swizzle_g) : t->desc.swizzle[1]),
                   sw(hs ? int32_t(view.swizzle_b) : t->desc.swizzle[2]),
                   sw(hs ? int32_t(view.swizzle_a) : t->desc.swizzle[3])};
    req.expected_kind = kSampleFloat;
    const VkImageView v = view_for(t.get(), req);
    if (!v) return false;
    // Replaced only now, so each earlier return leaves the dummy in place.
    out.imageView = v;
    out.imageLayout = VkImageLayout(sampled_layout(*g));
    return true;
}

// Writes bindings 1 and 2 either as a whole or for the ids given. A partial list must be sorted,
// because the clean-up below searches it by bisection.
void PoolArrayWriter::write_textures(Pair& pair, SetEntry& set, bool whole, std::vector<uint32_t> ids) {
    TexturePool* pool = pair.textures.get();
    std::vector<uint32_t> waiting, held;
    auto info_of = [&](uint32_t id, size_t at) {
        bool w2 = false, h2 = false, wc = false, hc = false;
        texture_info(pool, id, false, infos_2d_[at], w2, h2);
        texture_info(pool, id, true, infos_cube_[at], wc, hc);
        // One of the two views is enough to put the id on the list. The next write does both
        // bindings again.
        if (w2 || wc) waiting.push_back(id);
        if (h2 || hc) held.push_back(id);
    };
    std::vector<VkWriteDescriptorSet> writes;
    auto write = [&](uint32_t binding, uint32_t element, uint32_t count, const VkDescriptorImageInfo* infos) {
        auto w = gfx::vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        w.dstSet = set.set;
        w.dstBinding = binding;
        w.dstArrayElement = element;
        w.descriptorCount = count;
        w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        w.pImageInfo = infos;
        writes.push_back(w);
    };
    if (whole) {
        infos_2d_.resize(shape_.textures);
        infos_cube_.resize(shape_.textures);
        size_t registered = 0, shown_2d = 0, shown_cube = 0;
        for (uint32_t id = 0; id < shape_.textures; ++id) {
            info_of(id, id);
            if (pool) {
                std::shared_lock lock(pool->lock);
                if (id < pool->entries.size() && pool->entries[id].registered) ++registered;
            }
            shown_2d += infos_2d_[id].imageView != dummy_view(kDummyFloat, kDummy2DArray);
            shown_cube += infos_cube_[id].imageView != dummy_view(kDummyFloat, kDummyCube);
        }
        // Elements are written from 0 in order, so one write covers the whole binding.
        write(1, 0, shape_.textures, infos_2d_.data());
        write(2, 0, shape_.textures, infos_cube_.data());
        // A whole write has looked at every id, so its lists replace the old ones instead of being
        // merged with them.
        set.waiting = waiting;
        set.held = held;
        log_message(LOG_INFO, "nvn.pipe",
                    "pool arrays: set written whole: %zu of %zu ids registered, %zu sampled as 2D, %zu as "
                    "cubes, %zu waiting for "
                    "their sampled layout",
                    registered, size_t(shape_.textures), shown_2d, shown_cube, waiting.size());
        ++stats_.whole_texture_writes;
        stats_.descriptors_written += 2ull * shape_.textures;
        pool_descriptors_gauge().add(2 * int64_t(shape_.textures));
    } else {
        if (ids.empty()) return;
        // Sized before the loop because the writes keep pointers into these vectors; growing them
        // inside it would leave those pointers dangling.
        infos_2d_.resize(std::max<size_t>(infos_2d_.size(), ids.size()));
        infos_cube_.resize(std::max<size_t>(infos_cube_.size(), ids.size()));
        for (size_t i = 0; i < ids.size(); ++i) {
            info_of(ids[i], i);
            write(1, ids[i], 1, &infos_2d_[i]);
            write(2, ids[i], 1, &infos_cube_[i]);
        }
        // Ids just written leave the old lists, and the ones that still failed are added back from
        // the new ones. Ids that were not part of this write keep their place.
        auto drop = [&](std::vector<uint32_t>& list) {
            std::erase_if(list, [&](uint32_t id) { return std::binary_search(ids.begin(), ids.end(), id); });
        };
        drop(set.waiting);
        drop(set.held);
        set.waiting.insert(set.waiting.end(), waiting.begin(), waiting.end());
        set.held.insert(set.held.end(), held.begin(), held.end());
        ++stats_.list_texture_writes;
        stats_.descriptors_written += 2ull * ids.size();
        pool_descriptors_gauge().add(2 * int64_t(ids.size()));
    }
    // Vulkan reads the image infos during this call, so the vectors may be reused afterwards.
    calls_.update(device_->device, uint32_t(writes.size()), writes.data(), 0, nullptr);
}

void PoolArrayWriter::write_samplers(Pair& pair, SetEntry& set, bool whole, std::vector<uint32_t> ids) {
    SamplerPool* pool = pair.samplers.get();
    // Copies the key under the lock and creates the sampler after letting it go. Ids that are
    // unregistered or out of range, or whose sampler fails, get the dummy sampler.
    auto sampler_of = [&](uint32_t id) {
        VkSampler s = VK_NULL_HANDLE;
        if (pool) {
            SamplerKey key{};
            bool have = false;
            {
                std::shared_lock lock(pool->lock);
                if (id < pool->entries.size() && id < pool->registered.size() && pool->registered[id]) {
                    key = pool->entries[id];
                    have = true;
                }
            }
            if (have) s = sampler_for(key);
        }
        return s ? s : dummy_sampler();
    };
    if (whole) {
        // A whole write ignores the list passed in and covers every element.
        ids.resize(shape_.samplers);
        for (uint32_t i = 0; i < shape_.samplers; ++i)
            ids[i] = i;
    }
    if (ids.empty()) return;
    sampler_infos_.resize(std::max<size_t>(sampler_infos_.size(), ids.size()));
    std::vector<VkWriteDescriptorSet> writes;
    for (size_t i = 0; i < ids.size(); ++i)
        sampler_infos_[i] = {sampler_of(ids[i]), VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    auto w = gfx::vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = set.set;
    w.dstBinding = 0;
    w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    if (whole) {
        w.descriptorCount = shape_.samplers;
        w.pImageInfo = sampler_infos_.data();
        writes.push_back(w);
    } else {
        // One write structure is altered and copied for each id, since the ids need not be
        // adjacent.
        for (size_t i = 0; i < ids.size(); ++i) {
            w.dstArrayElement = ids[i];
            w.descriptorCount = 1;
            w.pImageInfo = &sampler_infos_[i];
            writes.push_back(w);
        }
    }
    calls_.update(device_->device, uint32_t(writes.size()), writes.data(), 0, nullptr);
    stats_.descriptors_written += ids.size();
    pool_descriptors_gauge().add(int64_t(ids.size()));
}

// A slot left with the dummy because its texture was not readable yet: it is due once the
// texture is readable, or its entry changed.
bool PoolArrayWriter::waiting_ready(TexturePool* textures, const SetEntry& s) {
    if (!textures) return false;
    std::shared_lock lock(textures->lock);
    for (uint32_t id : s.waiting) {
        // An id that is gone or now empty also counts as ready: its descriptor has to be
        // rewritten, and the write takes it off the list.
        if (id >= textures->entries.size()) return true;
        const TexturePoolEntry& e = textures->entries[id];
        if (!e.registered || !e.texture) return true;
        const gpu::TexGpu* g = e.texture->gpu;
        if (g && g->image.image && g->current_layout == sampled_layout(*g)) return true;
    }
    return false;
}

// The current set can be handed out unchanged only if it reflects both pools' counters and none of
// its waiting ids has become readable.
bool PoolArrayWriter::current_usable(const Pair& pair, uint64_t texture_version,
                                     uint64_t sampler_version) const {
    if (pair.current < 0) return false;
    const SetEntry& cur = pair.sets[size_t(pair.current)];
    return cur.written && cur.texture_version == texture_version && cur.sampler_version == sampler_version &&
           !waiting_ready(pair.textures.get(), cur);
}

bool PoolArrayWriter::stale(TexturePool* textures, SamplerPool* samplers) const {
    for (const auto& p : pairs_)
        if (p->textures.get() == textures && p->samplers.get() == samplers)
            return !current_usable(*p, version_of(textures), version_of(samplers));
    // A pair that does not exist yet needs its first set, so it counts as stale.
    return true;
}

// Finds or creates the pair, returns the current set if it is up to date, and otherwise picks a
// set the GPU is not reading, brings it up to date and makes it current. Null means that the pool
// or the first set could not be created.
VkDescriptorSet PoolArrayWriter::set_for(ReplayState& rs, TexturePool* textures, SamplerPool* samplers,
                                         uint64_t serial) {
    if (!layout_ || !device_) return VK_NULL_HANDLE;
    // The dummies the rows without a usable texture show (made outside a pass once).
    if (Frame* f = rs.frame) {
        make_dummy(*f, kDummyFloat, kDummy2DArray);
        make_dummy(*f, kDummyFloat, kDummyCube);
    }
    // Pairs not bound for 2000 submissions go (checked every 256).
    if (serial >= last_prune_ + 256) {
        last_prune_ = serial;
        std::erase_if(pairs_, [&](std::unique_ptr<Pair>& p) {
            // A pair last used at serial 100 is kept at 2099 and goes at 2100.
            if (p->last_use + 2000 > serial) return false;
            retire(p);
            return true;
        });
        // Watchers own no GPU objects, so they are erased at once rather than retired.
        std::erase_if(watchers_,
                      [&](const std::unique_ptr<Watcher>& w) { return w->last_use + 2000 <= serial; });
    }
    Pair* pair = nullptr;
    for (auto& p : pairs_)
        if (p->textures.get() == textures && p->samplers.get() == samplers) pair = p.get();
    if (!pair) {
        auto p = std::make_unique<Pair>();
        p->textures = Ref<TexturePool>::share(textures);
        p->samplers = Ref<SamplerPool>::share(samplers);
        // Sampled images count twice because bindings 1 and 2 each hold one descriptor per texture
        // id.
        const VkDescriptorPoolSize sizes[3] = {
            {VK_DESCRIPTOR_TYPE_SAMPLER, shape_.samplers * sets_per_pair_},
            {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2 * shape_.textures * sets_per_pair_},
            {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, sets_per_pair_}};
        auto ci = gfx::vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        ci.flags = shape_.update_after_bind ? VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT : 0;
        ci.maxSets = sets_per_pair_;
        ci.poolSizeCount = shape_.feedback ? 3 : 2;
        ci.pPoolSizes = sizes;
        const VkResult r = calls_.create_pool(device_->device, &ci, nullptr, &p->pool);
        // The pair is not added to the list on failure, so the next call tries again.
        if (r != VK_SUCCESS) {
            log_message(LOG_ERROR, "nvn.pipe", "pool arrays: descriptor pool for %u sets failed (%d)",
                        sets_per_pair_, int(r));
            return VK_NULL_HANDLE;
        }
        gfx::vk_descriptor_pools_gauge().add(1);
        if (shape_.feedback && make_feedback) p->feedback = make_feedback(*device_);
        pair = p.get();
        pairs_.push_back(std::move(p));
    }
    pair->last_use = serial;
    // Read before anything is written. An entry registered during the writes leaves the stored
    // versions behind and is written again next time rather than missed.
    const uint64_t tv = version_of(textures), sv = version_of(samplers);
    // Stamps the set as reflecting tv and sv and makes it current. The use serials shift only when
    // the submission changes, so several calls in one submission keep previous_use intact.
    auto finish = [&](int32_t index) {
        SetEntry& s = pair->sets[size_t(index)];
        s.texture_version = tv;
        s.sampler_version = sv;
        s.written = true;
        if (s.last_use != serial) {
            s.previous_use = s.last_use;
            s.last_use = serial;
        }
        pair->current = index;
        return s.set;
    };
    // Nothing is written on this path, so it does not matter that the GPU may still be reading the
    // set.
    if (current_usable(*pair, tv, sv)) return finish(pair->current);
    // A set is busy until its last use, or its previous one when its last use is this submission.
    auto busy_until = [&](const SetEntry& s) { return s.last_use == serial ? s.previous_use : s.last_use; };
    const uint64_t done = completed ? completed() : 0;
    int32_t chosen = -1;
    // The current set comes first, having been brought up to date most recently and so usually
    // lacking the fewest ids.
    if (pair->current >= 0 && busy_until(pair->sets[size_t(pair->current)]) <= done) chosen = pair->current;
    for (size_t i = 0; chosen < 0 && i < pair->sets.size(); ++i)
        if (pair->sets[i].written && busy_until(pair->sets[i]) <= done) chosen = int32_t(i);
    if (chosen < 0 && pair->sets.size() < sets_per_pair_) {
        SetEntry e;
        auto ai = gfx::vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
        ai.descriptorPool = pair->pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &layout_;
        if (calls_.allocate(device_->device, &ai, &e.set) == VK_SUCCESS) {
            // Written once here; reusing the set later leaves binding 3 as it is.
            if (shape_.feedback) write_feedback_binding(*pair, e.set);
            pair->sets.push_back(std::move(e));
            chosen = int32_t(pair->sets.size() - 1);
            pool_sets_gauge().add(1);
            ++stats_.sets;
        } else if (pair->sets.empty()) {
            return VK_NULL_HANDLE;
        }
    }
    if (chosen < 0) {
        // Every set is in flight: wait for the one that frees first, never for this submission.
        chosen = 0;
        // Of sets busy until 45, 43 and 48, the second is chosen, as it takes the shortest wait.
        for (size_t i = 1; i < pair->sets.size(); ++i)
            if (busy_until(pair->sets[i]) < busy_until(pair->sets[size_t(chosen)])) chosen = int32_t(i);
        const uint64_t until = busy_until(pair->sets[size_t(chosen)]);
        static std::atomic<int> lines{0};
        if (lines.fetch_add(1) < 10)
            log_message(LOG_WARN, "nvn.pipe",
                        "pool arrays: all %zu sets of a pool pair are in flight; waiting for submission %llu",
                        pair->sets.size(), (unsigned long long)until);
        ++stats_.waits;
        stats_.last_wait_serial = until;
        if (wait) wait(until);
    }
    SetEntry& set = pair->sets[size_t(chosen)];
    std::vector<uint32_t> ids;
    uint64_t now = 0;
    // A new set has undefined elements, and a set too old for the log cannot tell what it lacks;
    // both are written whole.
    bool whole = !set.written || !changes_since(textures, set.texture_version, now, ids, shape_.textures);
    if (!whole) {
        // Waiting ids are added even though their entries did not change, because readiness is not
        // recorded in the log.
        ids.insert(ids.end(), set.waiting.begin(), set.waiting.end());
        // The merged list must be sorted again for the bisection in write_textures, and unique so
        // that no element is written twice.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    write_textures(*pair, set, whole, std::move(ids));
    std::vector<uint32_t> sids;
    const bool whole_samplers =
        !set.written || !changes_since(samplers, set.sampler_version, now, sids, shape_.samplers);
    // Samplers have no layout to wait for, so the logged ids are enough here.
    write_samplers(*pair, set, whole_samplers, std::move(sids));
    return finish(chosen);
}

namespace {

struct Arrays {
    // Covers the one-time decision and the teardown; the writer's own lists are kept to the render
    // thread instead.
    std::mutex mutex;
    // Separate from layout, so that a device found unusable, where layout stays null, is not asked
    // again on each call.
    bool decided = false;
    gfx::Device* device = nullptr;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    std::unique_ptr<PoolArrayWriter> writer;
};
Arrays& arrays() {
    // Not freed at exit, so no static destructor touches Vulkan objects after the device is gone.
    static Arrays* a = new Arrays;
    return *a;
}

} // namespace

VkDescriptorSetLayout pool_arrays_layout() {
    Arrays& a = arrays();
    std::lock_guard lock(a.mutex);
    if (a.decided) return a.layout;
    gfx::Device* d = gpu_device();
    // Without a device nothing is decided yet, so a later call tries again.
    if (!d) return VK_NULL_HANDLE;
    // Set before the outcome is known: an unusable device or a failed layout is remembered as null
    // until release_pool_array_objects resets it.
    a.decided = true;
    a.device = d;
    const PoolArraysDecision decision = decide_pool_arrays(query_pool_arrays_facts(*d));
    log_text(LOG_INFO, "nvn.pipe", "pool arrays decision", decision.line.c_str());
    if (!decision.usable) return VK_NULL_HANDLE;
    PoolArrayShape shape;
    // Fixed for the lifetime of the layout: it decides whether binding 3 exists and whether pairs
    // get feedback buffers.
    shape.feedback = nvn::residency_enabled_cached();
    a.layout = make_pool_arrays_layout(*d, shape);
    if (!a.layout) {
        log_message(LOG_ERROR, "nvn.pipe", "pool arrays: descriptor set layout failed");
        return VK_NULL_HANDLE;
    }
    a.writer = std::make_unique<PoolArrayWriter>(d, a.layout, shape, decision.sets_per_pair,
                                                 PoolArrayCalls::device_calls());
    return a.layout;
}

VkDescriptorSet pool_arrays_set(ReplayState& rs, TexturePool* textures, SamplerPool* samplers,
                                uint64_t serial) {
    // Creates the layout and the writer on first use, and returns early on devices that cannot
    // support them.
    if (!pool_arrays_layout()) return VK_NULL_HANDLE;
    Arrays& a = arrays();
    return a.writer ? a.writer->set_for(rs, textures, samplers, serial) : VK_NULL_HANDLE;
}

bool pool_arrays_stale(TexturePool* textures, SamplerPool* samplers) {
    Arrays& a = arrays();
    // Without a writer there is no set to reuse, so the answer is stale.
    return !a.writer || a.writer->stale(textures, samplers);
}

void note_texture_changed(Texture* texture) {
    if (!texture) return;
    if (!on_render_thread()) {
        // The pair list belongs to the render thread: texture workers hand the notice over.
        Ref<Texture> held = Ref<Texture>::share(texture);
        // The captured reference keeps the texture alive until the job runs. The job calls this
        // same function, which then takes the direct path.
        post_render_job([held] { note_texture_changed(held.get()); });
        return;
    }
    Arrays& a = arrays();
    if (a.writer) a.writer->note_texture_changed(texture);
}

void note_pool_texture_not_ready(Texture* texture) {
    Arrays& a = arrays();
    if (a.writer) a.writer->note_not_ready(texture);
}

std::pair<TexturePool*, SamplerPool*> bound_pools(const ReplayState& rs) {
    Obj* t = rs.texture_pool.get();
    Obj* s = rs.sampler_pool.get();
    // The type code is checked before the cast, so an object of another kind gives null for its
    // half instead of being misread.
    return {t && t->type_code == TexturePool::kType ? static_cast<TexturePool*>(t) : nullptr,
            s && s->type_code == SamplerPool::kType ? static_cast<SamplerPool*>(s) : nullptr};
}

void note_pool_layout_change(Texture* texture, uint32_t layout) {
    Arrays& a = arrays();
    if (!a.writer || !texture) return;
    if (!on_render_thread()) {
        // The changed-texture list belongs to the render thread, like the pair list.
        Ref<Texture> held = Ref<Texture>::share(texture);
        post_render_job([held, layout] { note_pool_layout_change(held.get(), layout); });
        return;
    }
    a.writer->note_layout_change(texture, layout);
}

bool pool_pair_dirty(TexturePool* textures, SamplerPool* samplers) {
    Arrays& a = arrays();
    // May change the writer's lists through the sweep, so this too belongs on the render thread.
    return !a.writer || a.writer->pool_pair_dirty(textures, samplers);
}

void pool_textures_to_prepare(TexturePool* pool, std::vector<Texture*>& list, uint64_t serial) {
    Arrays& a = arrays();
    if (a.writer) a.writer->pool_textures_to_prepare(pool, list, serial);
}

void feedback_record(Frame& frame) {
    Arrays& a = arrays();
    if (a.writer) a.writer->feedback_record(frame);
}

// Requires that the GPU has finished with the sets, because the writer destroys its pools
// immediately.
void release_pool_array_objects() {
    Arrays& a = arrays();
    std::lock_guard lock(a.mutex);
    // The writer goes first, since it allocates its sets with the layout destroyed below.
    a.writer.reset();
    if (a.layout && a.device) {
        gfx::vk_entry_points.vkDestroyDescriptorSetLayout(a.device->device, a.layout, nullptr);
        gfx::vk_descriptor_set_layouts_gauge().sub(1);
    }
    a.layout = VK_NULL_HANDLE;
    // Lets a later pool_arrays_layout call decide afresh, possibly for a different device.
    a.decided = false;
    a.device = nullptr;
}

} // namespace zelk::nvn
