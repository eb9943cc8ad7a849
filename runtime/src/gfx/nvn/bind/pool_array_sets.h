#pragma once
// The bindless pool arrays: the bound texture and sampler pools mirrored into one descriptor set
// per (texture pool, sampler pool) pair and submission (set 4 of programs that sample through
// the pools): 4096 samplers, 65536 textures viewed as 2D and as cubes. Only the ids registered
// since a set was last written are written again. With texture residency on, each pair has a
// feedback buffer (binding 3) the pool shaders mark, read back every 30 presents. Pool watchers
// keep, per texture pool, which textures it holds and which of them changed layout since, so a
// draw prepares only those. Render thread only, except where noted.
#include "gfx/nvn/api/nvn_object.h"
#include "gfx/vulkan/vk_api.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zelk::gfx {
struct Device;
}

namespace zelk::nvn {

class Texture;
class TexturePool;
class SamplerPool;
struct Frame;
struct PoolFeedback;
struct ReplayState;

struct PoolArraysFacts {
    bool descriptor_indexing = false, partially_bound = false, sampled_update_after_bind = false,
         non_uniform = false;
    // Update-after-bind limits: sampled images per set, per stage, samplers per set, per stage,
    // resources per stage, descriptors in all pools.
    uint32_t limits[6] = {};
};
struct PoolArraysDecision {
    bool usable = false;
    uint32_t sets_per_pair = 2;
    std::string line; // the log line
};
PoolArraysDecision decide_pool_arrays(const PoolArraysFacts& facts);
PoolArraysFacts query_pool_arrays_facts(gfx::Device& device);

// The shape of the arrays: full size on a device with update-after-bind, smaller in tests.
struct PoolArrayShape {
    uint32_t textures = 65536, samplers = 4096;
    bool update_after_bind = true;
    bool feedback = false; // binding 3, the residency feedback buffer
};
VkDescriptorSetLayout make_pool_arrays_layout(gfx::Device& device, const PoolArrayShape& shape);

// The Vulkan calls of the writer (a test may record them).
struct PoolArrayCalls {
    PFN_vkCreateDescriptorPool create_pool = nullptr;
    PFN_vkDestroyDescriptorPool destroy_pool = nullptr;
    PFN_vkAllocateDescriptorSets allocate = nullptr;
    PFN_vkUpdateDescriptorSets update = nullptr;
    static PoolArrayCalls device_calls();
};

struct PoolArrayStats {
    uint64_t descriptors_written = 0, whole_texture_writes = 0, list_texture_writes = 0, waits = 0, sets = 0;
    uint64_t full_scans = 0, feedback_reads = 0, feedback_copies = 0;
    uint64_t last_wait_serial = 0;
};

class PoolArrayWriter {
  public:
    PoolArrayWriter(gfx::Device* device, VkDescriptorSetLayout layout, const PoolArrayShape& shape,
                    uint32_t sets_per_pair, const PoolArrayCalls& calls);
    ~PoolArrayWriter();
    PoolArrayWriter(const PoolArrayWriter&) = delete;
    PoolArrayWriter& operator=(const PoolArrayWriter&) = delete;

    // The set to bind for the pair in the submission of that serial; null without one.
    VkDescriptorSet set_for(ReplayState& rs, TexturePool* textures, SamplerPool* samplers, uint64_t serial);
    // Whether set_for would give another set than the pair's current one, or write it: a draw
    // whose descriptors stay may keep its bound set 4 while this is false.
    bool stale(TexturePool* textures, SamplerPool* samplers) const;
    // Marks every row holding the texture (or one sharing its image) as changed.
    void note_texture_changed(Texture* texture);
    void note_not_ready(Texture* texture);
    // A texture's image moved to the layout: while a watcher exists, a layout other than its
    // sampled one puts it on the changed-texture list.
    void note_layout_change(Texture* texture, uint32_t layout);
    // Whether a draw through the pair must prepare the pool textures and take the set again
    // (runs the not-ready sweep first).
    bool pool_pair_dirty(TexturePool* textures, SamplerPool* samplers);
    // Appends the pool's textures that need preparing before a draw samples through the pool:
    // all of them at a full scan, else those that changed layout since the last look.
    void pool_textures_to_prepare(TexturePool* pool, std::vector<Texture*>& list, uint64_t serial);
    // Reads the feedback copies that completed and records new ones (every 30 presents).
    void feedback_record(Frame& frame);
    // The pair's feedback record (tests).
    PoolFeedback* feedback_of(TexturePool* textures, SamplerPool* samplers) const;
    void release();
    const PoolArrayStats& stats() const { return stats_; }
    // Waiting for a set still in flight (the GPU's completed serial, then the wait itself).
    uint64_t (*completed)() = nullptr;
    bool (*wait)(uint64_t serial) = nullptr;
    // The pairs' feedback buffers (a test may stand in for them).
    PoolFeedback* (*make_feedback)(gfx::Device& device) = nullptr;
    void (*free_feedback)(gfx::Device& device, PoolFeedback* feedback) = nullptr;

    struct SetEntry;
    struct Pair;
    struct Watcher;

  private:
    static bool waiting_ready(TexturePool* textures, const SetEntry& s);
    bool current_usable(const Pair& pair, uint64_t texture_version, uint64_t sampler_version) const;
    void write_textures(Pair& pair, SetEntry& set, bool whole, std::vector<uint32_t> ids);
    void write_samplers(Pair& pair, SetEntry& set, bool whole, std::vector<uint32_t> ids);
    bool texture_info(TexturePool* pool, uint32_t id, bool cube, VkDescriptorImageInfo& out, bool& waiting,
                      bool& held);
    void write_feedback_binding(const Pair& pair, VkDescriptorSet set);
    bool not_ready_sweep();
    Watcher* watcher_of(const TexturePool* pool) const;
    void retire(std::unique_ptr<Pair>& pair);

    gfx::Device* device_;
    VkDescriptorSetLayout layout_;
    PoolArrayShape shape_;
    uint32_t sets_per_pair_;
    PoolArrayCalls calls_;
    std::vector<std::unique_ptr<Pair>> pairs_;
    std::vector<Ref<Texture>> not_ready_;
    uint64_t not_ready_generation_ = 0;
    std::vector<std::unique_ptr<Watcher>> watchers_;
    std::vector<Ref<Texture>> changed_; // layout changes the watchers have not been handed yet
    uint64_t last_prune_ = 0;
    PoolArrayStats stats_;
    std::vector<VkDescriptorImageInfo> infos_2d_, infos_cube_, sampler_infos_;
};

// The process-wide arrays on the back end's device: null layout ("NOT usable") when the device
// lacks descriptor indexing with update-after-bind.
VkDescriptorSetLayout pool_arrays_layout();
VkDescriptorSet pool_arrays_set(ReplayState& rs, TexturePool* textures, SamplerPool* samplers,
                                uint64_t serial);
bool pool_arrays_stale(TexturePool* textures, SamplerPool* samplers);
// Any thread: calls from other threads are handed to the render thread.
void note_texture_changed(Texture* texture);
void note_pool_texture_not_ready(Texture* texture);
void note_pool_layout_change(Texture* texture, uint32_t layout);
// The bound texture and sampler pools, as the pool arrays take them (either may be null).
std::pair<TexturePool*, SamplerPool*> bound_pools(const ReplayState& rs);
bool pool_pair_dirty(TexturePool* textures, SamplerPool* samplers);
void pool_textures_to_prepare(TexturePool* pool, std::vector<Texture*>& list, uint64_t serial);
void feedback_record(Frame& frame);
void release_pool_array_objects();

} // namespace zelk::nvn
