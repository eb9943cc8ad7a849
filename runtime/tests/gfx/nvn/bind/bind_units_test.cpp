// The draw-resource pieces that need no device: the range analysis between dispatches, the
// size-query scan (checked against spirv-dis of the same module), the recent-dispatch ring, and
// the pool arrays' usability decision.
#include "gfx/support/layout_support.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

#include "gfx/nvn/api/descriptor_pool.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/api/sampler_pool.h"
#include "gfx/nvn/bind/binding_ranges.h"
#include "gfx/nvn/bind/pool_array_sets.h"
#include "gfx/nvn/bind/residency_feedback.h"
#include "gfx/nvn/bind/size_queries.h"
#include "gfx/nvn/bind/upload_pacing.h"
#include "gfx/nvn/passes/dispatch_ring.h"
#include "gfx/nvn/passes/gpu_stats.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/replay/replay_state.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_pool.h"
#include "gfx/vulkan/vk_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>

namespace {

using namespace zelk;
using namespace zelk::nvn;
using gfx::spirv::BindingClass;

// A compute shader: binding 0 only queried, 1 queried and written, set 1 binding 2 only asked for
// its levels, set 1 binding 3 sampled, binding 4 declared and unused.
const uint32_t kQueryModule[] = {
#include "size_query_module.inc"
};

TEST(SizeQueries, OnlyQueriedBindingsAgreeWithTheDisassembly) {
    const std::vector<uint32_t> keys = size_query_keys(kQueryModule, std::size(kQueryModule));
    // A key holds the set in its upper 16 bits and the binding in the lower 16: set 1 binding 2 is
    // 65536 + 2 = 65538. The result is compared as a vector, so the order counts too.
    EXPECT_EQ(keys, (std::vector<uint32_t>{0u << 16 | 0u, 1u << 16 | 2u}));

    // The same module through spirv-dis: the names of the bindings and what uses them.
    const std::string path = (qorn_test::scratch_dir("size_queries") / "q.spv").string();
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before spirv-dis opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(kQueryModule), sizeof kQueryModule);
    const std::string text = qorn_test::run("spirv-dis " + path);
    // Stops here if the tool gave no usable text; without it the lookups below would find no
    // decorations and answer 0 for each name.
    ASSERT_NE(text.find("OpImageQuerySize"), std::string::npos) << text.substr(0, 200);
    std::smatch m;
    // Finds a variable's set and binding from its OpDecorate lines in the disassembly. A
    // decoration that is absent leaves 0.
    auto binding_of = [&](const std::string& name) {
        const std::regex set("OpDecorate %" + name + " DescriptorSet (\\d+)"),
            b("OpDecorate %" + name + " Binding (\\d+)");
        uint32_t s = 0, n = 0;
        if (std::regex_search(text, m, set)) s = uint32_t(std::stoul(m[1]));
        if (std::regex_search(text, m, b)) n = uint32_t(std::stoul(m[1]));
        return std::pair{s, n};
    };
    ShaderInfo shader;
    shader.words.assign(std::begin(kQueryModule), std::end(kQueryModule));
    // The flag is true only where each use of the binding is a size or level query. A write or a
    // sample makes it false, and so does having no use at all.
    for (auto [name, only] : {std::pair{"queried_only", true},
                              {"queried_and_written", false},
                              {"sampled_levels", true},
                              {"sampled", false},
                              {"unused", false}}) {
        const auto [set, binding] = binding_of(name);
        EXPECT_EQ(size_query_only(&shader, set, binding), only) << name;
    }
}

TEST(SizeQueries, ALoopingDerivationEndsTheWalk) {
    // %2 = OpLoad %1 and %1 = OpLoad %2: a malformed chain, then a query of %2.
    std::vector<uint32_t> w = {0x07230203, 0x10600, 0, 10, 0};
    // Appends one instruction. Its first word carries the word count, itself included, in the
    // upper half and the opcode in the lower: OpLoad with three operands gives 4 << 16 | 61.
    auto op = [&](uint32_t code, std::initializer_list<uint32_t> rest) {
        w.push_back((uint32_t(rest.size() + 1) << 16) | code);
        w.insert(w.end(), rest);
    };
    op(71, {1, 33, 7}); // OpDecorate %1 Binding 7
    op(61, {5, 2, 1});  // %2 = OpLoad %1
    op(61, {5, 1, 2});  // %1 = OpLoad %2
    op(104, {6, 7, 2}); // OpImageQuerySize %2
    // Returning at all is the main point: %2 leads to %1 and %1 back to %2, so a walk that follows
    // loads without a bound would hang here.
    const std::vector<uint32_t> keys = size_query_keys(w.data(), w.size());
    // The module has a single query, so more than one key would be wrong. Whether the loop yields
    // its binding or nothing is left open.
    EXPECT_LE(keys.size(), 1u);
}

// Buffer bindings of a compute shader (stage slot 5).
struct RangeFixture : nvn_test::FakeLayout {
    // Hides the base add and fixes the stage to slot 5, where the test puts its buffers. Only a
    // storage buffer gets a storage_slot; other types carry -1.
    void add(uint32_t type, BindingClass source, int32_t slot, uint8_t written = 0) {
        gfx::spirv::ShaderBinding& b = FakeLayout::add(type, source, slot, 5);
        b.storage_slot = type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER ? slot : -1;
        b.written = written;
    }
};

TEST(BindingRanges, DispatchesConflictOnlyWhereTheyTouchTheSameBytes) {
    ReplayState& rs = replay_state();
    // Each entry is an address and a size, so storage slot 0 covers 0x2000 to 0x20FF and slot 1
    // covers 0x3000 to 0x30FF. Slot 2 begins halfway into slot 0.
    rs.uniform[5][0] = {0x1000, 256};
    rs.storage[5][0] = {0x2000, 256};
    rs.storage[5][1] = {0x3000, 256};
    rs.storage[5][2] = {0x2080, 0}; // size 0: to the end of memory
    // The layouts differ in what they touch: a reads the uniform buffer and writes slot 0, b reads
    // the same uniform buffer and writes slot 1, c only reads slot 0, and d writes slot 2.
    RangeFixture a, b, c, d;
    a.add(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, BindingClass::uniform_slot, 0);
    a.add(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, BindingClass::bound_storage, 0, 1);
    b.add(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, BindingClass::uniform_slot, 0);
    b.add(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, BindingClass::bound_storage, 1, 1);
    c.add(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, BindingClass::bound_storage, 0);
    d.add(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, BindingClass::bound_storage, 2, 1);
    // The ranges are global state, so whatever an earlier test left must go first.
    earlier_ranges().clear();
    ASSERT_TRUE(collect_bound_ranges(replay_state(), &a.layout, 0));
    // Turns the ranges of a into the earlier ones. Nothing else is accumulated, so b, c and d are
    // each checked against a alone.
    accumulate_bound_ranges();
    ASSERT_TRUE(collect_bound_ranges(replay_state(), &b.layout, 0));
    EXPECT_FALSE(binds_overlap()) << "the same uniform buffer read, disjoint storage written";
    // c writes nothing itself; reading bytes that the earlier dispatch wrote is enough for a
    // conflict.
    ASSERT_TRUE(collect_bound_ranges(replay_state(), &c.layout, 0));
    EXPECT_TRUE(binds_overlap()) << "a storage buffer the previous dispatch wrote";
    ASSERT_TRUE(collect_bound_ranges(replay_state(), &d.layout, 0));
    EXPECT_TRUE(binds_overlap()) << "size 0 reaches to the end of memory";
    // b was free of conflicts a moment ago, so the hit must come from the argument address. Three
    // 32-bit group counts at 0x20F4 take 12 bytes and end exactly at 0x2100, the end of the range
    // that a wrote.
    ASSERT_TRUE(collect_bound_ranges(replay_state(), &b.layout, 0x20F4));
    EXPECT_TRUE(binds_overlap()) << "indirect arguments in written bytes";
    RangeFixture bad;
    // A uniform buffer that claims a texture as its source fits no known range. The collection
    // must report failure, so that the caller does not rely on an incomplete list.
    bad.add(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, BindingClass::bound_texture, 0);
    EXPECT_FALSE(collect_bound_ranges(replay_state(), &bad.layout, 0)) << "a source the analysis cannot name";
    // Storage images: levels of one image apart do not meet, the same level does.
    static int image;
    earlier_ranges().clear();
    current_ranges().clear();
    // Only the address of the static stands for the image. Both entries span all layers, so the
    // levels alone decide.
    earlier_ranges().storage.push_back({&image, 0, 1, 0, 0xFFFFFFFF});
    current_ranges().storage.push_back({&image, 1, 2, 0, 0xFFFFFFFF});
    EXPECT_FALSE(binds_overlap());
    // Now both entries include level 0.
    current_ranges().storage[0].level_start = 0;
    EXPECT_TRUE(binds_overlap());
    // With no current entry left, only the untracked flag can cause the overlap with the image
    // still held in the earlier ranges.
    current_ranges().clear();
    current_ranges().untracked_reads = true;
    EXPECT_TRUE(binds_overlap()) << "reads through the pool arrays meet any earlier storage image";
    earlier_ranges().clear();
    current_ranges().clear();
    // The replay state is shared by the whole process; the made-up addresses must not reach later
    // tests.
    rs = ReplayState{};
}

TEST(DispatchRing, AfterSeventyPushesTheRingHoldsTheLastSixtyFour) {
    const uint64_t before = dispatch_records_pushed();
    // The numbers checked below start from 0, so the test stops if anything in this process has
    // pushed a record before.
    ASSERT_EQ(before, 0u) << "the ring is fresh in this process";
    for (uint64_t n = 0; n < 70; ++n) {
        uint8_t rec[kDispatchRecordBytes] = {};
        // The counter goes in at byte 8 of the pushed record and is read back from the start of
        // RingRecord::bytes, so that field begins after the record's first 8 bytes.
        std::memcpy(rec + 8, &n, 8);
        push_dispatch_record(rec);
    }
    const std::vector<RingRecord> held = read_dispatch_ring();
    ASSERT_EQ(held.size(), 64u);
    // Reading gives the oldest record first. 70 pushes less 64 places leave 6 as the first number
    // and 69 as the last; number and content must move together.
    for (size_t i = 0; i < held.size(); ++i) {
        uint64_t n;
        std::memcpy(&n, held[i].bytes, 8);
        EXPECT_EQ(held[i].number, 6 + i);
        EXPECT_EQ(n, 6 + i);
    }
}

TEST(PoolArrays, UsabilityAndSetsPerPairFollowTheLimits) {
    PoolArraysFacts f;
    f.descriptor_indexing = f.partially_bound = f.sampled_update_after_bind = f.non_uniform = true;
    // Each value is the smallest that passes. A whole set has 2 * 65536 texture and 4096 sampler
    // elements, 135168 together, and the last limit is room for exactly two such sets.
    const uint32_t enough[6] = {131584, 131328, 4608, 4352, 135680, 270336};
    std::copy(enough, enough + 6, f.limits);
    EXPECT_TRUE(decide_pool_arrays(f).usable);
    EXPECT_EQ(decide_pool_arrays(f).sets_per_pair, 2u);
    // Works on a copy, so just one limit at a time is 1 too low and each of the six is shown to be
    // checked on its own.
    for (int i = 0; i < 6; ++i) {
        PoolArraysFacts g = f;
        --g.limits[i];
        EXPECT_FALSE(decide_pool_arrays(g).usable) << "limit " << i;
    }
    // At 135168 elements a set, 811008 has room for 6 sets and gives a pair 3, and 2162688 has
    // room for 16 and gives 8. The far larger third limit still gives 8, so that is the cap.
    for (auto [all, sets] : {std::pair{811008u, 3u}, {2162688u, 8u}, {67108863u, 8u}}) {
        f.limits[5] = all;
        EXPECT_EQ(decide_pool_arrays(f).sets_per_pair, sets) << all;
    }
    // The limits are still ample here, so the missing feature alone must turn the arrays off.
    f.non_uniform = false;
    const PoolArraysDecision d = decide_pool_arrays(f);
    EXPECT_FALSE(d.usable);
    EXPECT_NE(d.line.find("NOT usable: programs that sample through the pools are not drawn"),
              std::string::npos);
}

// The writer at full size with its Vulkan calls recorded: what each set_for writes.
struct Recorded {
    // Static, because the recording functions take no context argument and have nowhere else to
    // keep their counts.
    static inline uint64_t texture_elements = 0, sampler_elements = 0, texture_writes = 0, sets = 0;
    static inline std::vector<VkBuffer> feedback_bound;         // binding 3 of each write, in order
    static inline std::vector<VkDescriptorPoolSize> pool_sizes; // of the last pool made
    // Setting sets to 0 also restarts the handles that allocate gives out, so handles from before
    // and after a reset can be equal. Compare them only where no set was allocated in between. The
    // pool sizes are kept.
    static void reset() {
        texture_elements = sampler_elements = texture_writes = sets = 0;
        feedback_bound.clear();
    }
    static VkResult create_pool(VkDevice, const VkDescriptorPoolCreateInfo* ci, const VkAllocationCallbacks*,
                                VkDescriptorPool* out) {
        // Copied, since the create information belongs to the caller and need not outlive the
        // call.
        pool_sizes.assign(ci->pPoolSizes, ci->pPoolSizes + ci->poolSizeCount);
        *out = reinterpret_cast<VkDescriptorPool>(uintptr_t(0x1000));
        return VK_SUCCESS;
    }
    // The handles are made-up numbers, so there is nothing to free.
    static void destroy_pool(VkDevice, VkDescriptorPool, const VkAllocationCallbacks*) {}
    static VkResult allocate(VkDevice, const VkDescriptorSetAllocateInfo*, VkDescriptorSet* out) {
        *out = reinterpret_cast<VkDescriptorSet>(uintptr_t(0x2000 + ++sets));
        return VK_SUCCESS;
    }
    // Sorts the writes by descriptor type. Elements and writes are counted apart because a whole
    // array can go in one write with many elements, while a list of changed ids takes one write
    // per id.
    static void update(VkDevice, uint32_t n, const VkWriteDescriptorSet* w, uint32_t,
                       const VkCopyDescriptorSet*) {
        for (uint32_t i = 0; i < n; ++i) {
            if (w[i].descriptorType == VK_DESCRIPTOR_TYPE_SAMPLER)
                sampler_elements += w[i].descriptorCount;
            else if (w[i].descriptorType == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER)
                feedback_bound.push_back(w[i].pBufferInfo->buffer);
            else
                texture_elements += w[i].descriptorCount, ++texture_writes;
        }
    }
};

// Imitates registrations under the pool's lock by raising the counter and noting the id. Ids start
// at 0 on each call and wrap after 65536, so repeated calls touch the same low ids.
void register_ids(TexturePool& pool, uint32_t count) {
    std::unique_lock lock(pool.lock);
    for (uint32_t i = 0; i < count; ++i) {
        ++pool.registrations;
        note_recent_id(pool.recent_ids, i % 65536);
    }
}

TEST(PoolArrays, WriterWritesChangedIdsAsListsAndWaitsOnlyForEarlierSubmissions) {
    gfx::Device fake;
    const PoolArrayCalls calls{Recorded::create_pool, Recorded::destroy_pool, Recorded::allocate,
                               Recorded::update};
    PoolArrayWriter w(&fake, reinterpret_cast<VkDescriptorSetLayout>(uintptr_t(0x10)), PoolArrayShape{}, 2,
                      calls);
    // Static, so the two lambdas can use them without a capture; they are set again below because
    // statics keep their values if the test is repeated.
    static uint64_t done = 0;
    static std::vector<uint64_t> waited;
    done = 0;
    waited.clear();
    // Stands in for the GPU: done is the last completed serial, and a wait completes everything up
    // to the serial asked for and records it.
    w.completed = [] { return done; };
    w.wait = [](uint64_t serial) {
        waited.push_back(serial);
        done = std::max(done, serial);
        return true;
    };
    auto textures = Ref<TexturePool>::adopt(new TexturePool);
    auto samplers = Ref<SamplerPool>::adopt(new SamplerPool);
    Recorded::reset();
    const VkDescriptorSet first = w.set_for(replay_state(), textures.get(), samplers.get(), 10);
    // Two texture bindings of 65536 ids each.
    EXPECT_EQ(Recorded::texture_elements, 2u * 65536) << "a new set is written whole";
    EXPECT_EQ(Recorded::sampler_elements, 4096u);
    Recorded::reset();
    // Submission 10 has not completed here, but a set that needs no write can be shared with it.
    EXPECT_EQ(w.set_for(replay_state(), textures.get(), samplers.get(), 11), first)
        << "nothing registered: the same set, no write";
    EXPECT_EQ(Recorded::texture_elements, 0u);

    // How many registrations happen between two uses of the set, and whether the writer should
    // then give up on a list and write everything.
    struct Gap {
        uint32_t changes;
        bool whole;
    };
    uint64_t serial = 12;
    // 4097 changes still go as a list, 2 * 4097 = 8194 single writes. 8193 are too many for a
    // list, so all 2 * 65536 elements are written.
    for (const Gap& g : {Gap{1, false}, Gap{4097, false}, Gap{8193, true}}) {
        register_ids(*textures, g.changes);
        // The set used last is free again, so it is updated in place. Were it still in flight, a
        // second set would be written whole and the counts below would not hold.
        done = serial - 1; // every earlier submission is done
        Recorded::reset();
        w.set_for(replay_state(), textures.get(), samplers.get(), serial++);
        if (g.whole)
            EXPECT_EQ(Recorded::texture_elements, 2u * 65536) << g.changes;
        else
            EXPECT_EQ(Recorded::texture_elements, 2u * std::min(g.changes, 65536u)) << g.changes;
        if (!g.whole) {
            EXPECT_EQ(Recorded::texture_writes, 2u * g.changes) << "one write per id and binding";
        }
        // Only textures were registered, so the samplers must not be written again.
        EXPECT_EQ(Recorded::sampler_elements, 0u);
    }

    // Nothing has completed: both sets are in flight; registrations inside one submission.
    done = 0;
    waited.clear();
    // Each pass registers a texture, so the bound set is out of date every time. The repeated 101
    // brings the writer to a point where its sets belong to the submission being recorded; waiting
    // for that one could never end, as it has not been submitted.
    for (uint64_t at : {100u, 101u, 101u, 101u}) {
        register_ids(*textures, 1);
        const size_t before = waited.size();
        w.set_for(replay_state(), textures.get(), samplers.get(), at);
        for (size_t i = before; i < waited.size(); ++i)
            EXPECT_LT(waited[i], at) << "a set choice never waits for the submission being recorded";
    }
    EXPECT_FALSE(waited.empty()) << "both sets were in flight once";
    // Two is the number given to the constructor, and even four changes in flight must not lead to
    // a third.
    EXPECT_EQ(w.stats().sets, 2u);
}

// A draw that keeps its descriptors asks whether its bound set 4 still holds: not for a pair
// the writer has not seen, nor after a registration, until set_for wrote the change.
TEST(PoolArrays, TheCurrentSetIsStaleOnlyUntilTheChangesAreWritten) {
    gfx::Device fake;
    const PoolArrayCalls calls{Recorded::create_pool, Recorded::destroy_pool, Recorded::allocate,
                               Recorded::update};
    PoolArrayWriter w(&fake, reinterpret_cast<VkDescriptorSetLayout>(uintptr_t(0x10)), PoolArrayShape{}, 2,
                      calls);
    // Serial 100 is past both submissions used here, so no set is in flight and no wait function
    // is needed.
    w.completed = [] { return uint64_t(100); };
    auto textures = Ref<TexturePool>::adopt(new TexturePool);
    auto samplers = Ref<SamplerPool>::adopt(new SamplerPool),
         other = Ref<SamplerPool>::adopt(new SamplerPool);
    Recorded::reset();
    EXPECT_TRUE(w.stale(textures.get(), samplers.get())) << "no set yet";
    w.set_for(replay_state(), textures.get(), samplers.get(), 10);
    EXPECT_FALSE(w.stale(textures.get(), samplers.get())) << "two draws, no change between them";
    // The textures are the same, but a set belongs to a pair of pools, and this pair was never
    // given to set_for.
    EXPECT_TRUE(w.stale(textures.get(), other.get())) << "another pair";
    register_ids(*textures, 1);
    EXPECT_TRUE(w.stale(textures.get(), samplers.get())) << "a texture registered";
    w.set_for(replay_state(), textures.get(), samplers.get(), 11);
    EXPECT_FALSE(w.stale(textures.get(), samplers.get()));
    {
        // Raises the counter alone and notes no id: stale must notice from the count, and no
        // set_for follows that would need the id.
        std::unique_lock lock(samplers->lock);
        ++samplers->registrations;
    }
    EXPECT_TRUE(w.stale(textures.get(), samplers.get())) << "a sampler registered";
}

// With residency each pair gets feedback buffers: binding 3 of every new set names the pair's
// buffer, or the first pair's when the pair's could not be made; the pool holds one storage
// buffer a set; the buffers are freed with the pairs.
TEST(PoolArrays, NewSetsBindTheirPairsFeedbackBuffer) {
    gfx::Device fake;
    const PoolArrayCalls calls{Recorded::create_pool, Recorded::destroy_pool, Recorded::allocate,
                               Recorded::update};
    PoolArrayShape shape;
    // Adds the storage buffer at binding 3, which the tests above leave out.
    shape.feedback = true;
    PoolArrayWriter w(&fake, reinterpret_cast<VkDescriptorSetLayout>(uintptr_t(0x10)), shape, 3, calls);
    static uintptr_t next_buffer = 0;
    static int freed = 0, refuse = 0;
    next_buffer = 0x500, freed = 0, refuse = 0;
    // Hands out buffers numbered from 0x501, or none once refuse is set, which plays a failed
    // allocation.
    w.make_feedback = [](gfx::Device&) -> PoolFeedback* {
        if (refuse) return nullptr;
        auto* f = new PoolFeedback;
        f->feedback.buffer = reinterpret_cast<VkBuffer>(++next_buffer);
        return f;
    };
    // Counts only real buffers, so a call with null does not show up in the total checked at the
    // end.
    w.free_feedback = [](gfx::Device&, PoolFeedback* f) {
        freed += f != nullptr;
        delete f;
    };
    w.completed = [] { return uint64_t(0); }; // nothing completes: every submission takes a new set
    w.wait = [](uint64_t) { return true; };
    auto textures = Ref<TexturePool>::adopt(new TexturePool),
         other = Ref<TexturePool>::adopt(new TexturePool);
    Recorded::reset();
    w.set_for(replay_state(), textures.get(), nullptr, 1);
    // One storage buffer for each of the 3 sets the writer was given.
    const VkDescriptorPoolSize storage{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 3};
    ASSERT_EQ(Recorded::pool_sizes.size(), 3u);
    EXPECT_EQ(Recorded::pool_sizes[2].type, storage.type);
    EXPECT_EQ(Recorded::pool_sizes[2].descriptorCount, storage.descriptorCount);
    // A change while submission 1 is still in flight forces a second set for the same pair, and it
    // must name the same buffer.
    register_ids(*textures, 1);
    w.set_for(replay_state(), textures.get(), nullptr, 2);
    // From here no buffer can be made, so the other pair has to borrow the first one to leave
    // binding 3 filled.
    refuse = 1;
    w.set_for(replay_state(), other.get(), nullptr, 2);
    const VkBuffer first = reinterpret_cast<VkBuffer>(uintptr_t(0x501));
    EXPECT_EQ(Recorded::feedback_bound, (std::vector<VkBuffer>{first, first, first}))
        << "two sets of the pair, one borrowed";
    // A borrowed buffer is not reported as the pair's own.
    EXPECT_EQ(w.feedback_of(other.get(), nullptr), nullptr);
    w.release();
    // Three sets named the buffer, but only the pair that owns it may free it, and only once.
    EXPECT_EQ(freed, 1);
}

TEST(GpuStats, OneReportPerFrameWhenEveryFrameReports) {
    set_gpu_stats_frames(1);
    frame_gpu_stats(1, 1.0e6, 0.5e6);
    frame_gpu_stats(1, 1.5e6, 0.5e6); // a second submission of the same frame adds up
    // A frame is complete only when a submission of a later one arrives, so two submissions of
    // frame 1 report nothing yet.
    EXPECT_EQ(last_gpu_stats_report(), "");
    // Closes frame 1. Its times in nanoseconds add up to 1.0e6 + 1.5e6, or 2.50 ms, with 0.5 + 0.5
    // = 1.00 ms busy, which leaves 1.50 ms idle. The numbers of frame 2 itself must not appear.
    frame_gpu_stats(2, 4.0e6, 4.0e6);
    const std::string first = last_gpu_stats_report();
    EXPECT_EQ(
        first.find("1 frames: GPU ms/frame avg 2.50 p50 2.50 p90 2.50 p99 2.50 max 2.50 | per frame: draws"),
        0u)
        << first;
    EXPECT_NE(first.find("GPU busy ms/frame avg 1.00 p50 1.00 p90 1.00 p99 1.00 max 1.00 | idle inside "
                         "submissions avg 1.50"),
              std::string::npos)
        << first;
    for (const char* t : {"full barriers by caller", "pass ends by caller",
                          "passes reopened on the same targets by caller", "narrowed barriers by caller"})
        EXPECT_NE(first.find(t), std::string::npos) << t;
    frame_gpu_stats(3, 1.0e6, 1.0e6);
    EXPECT_EQ(last_gpu_stats_report().find("1 frames: GPU ms/frame avg 4.00 p50 4.00"), 0u)
        << "the next frame reports alone";
    // Also empties the last report, so the two frames that follow would show up if they were still
    // collected.
    set_gpu_stats_frames(0);
    frame_gpu_stats(4, 1.0e6, 1.0e6);
    frame_gpu_stats(5, 1.0e6, 1.0e6);
    EXPECT_EQ(last_gpu_stats_report(), "") << "statistics off: nothing collected";
}

// Every line of a report reaches the log, however many lines other code logged through "%s"
// (the repeat limiter's default of 30 per kind of line).
TEST(GpuStats, AReportIsNeverCutByOtherPreparedLines) {
    qorn_test::LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
    // 40 lines exceed the limit of 30 for the format "%s", so a report line that shared this limit
    // would now be dropped.
    for (int i = 0; i < 40; ++i)
        zelk::log_message(zelk::LOG_INFO, "elsewhere", "%s", "a prepared line");
    set_gpu_stats_frames(1);
    frame_gpu_stats(1, 1.0e6, 0.5e6);
    frame_gpu_stats(2, 2.0e6, 1.0e6);
    // Taken before the statistics are switched off, since that clears the report.
    const std::string report = last_gpu_stats_report();
    set_gpu_stats_frames(0);
    const std::vector<std::string> logged = log.lines("nvn.gpustats");
    std::vector<std::string> lines;
    // Relies on each line ending in a newline, the last one included: without one, end would be
    // npos and end + 1 would wrap to 0.
    for (size_t at = 0; at < report.size();) {
        const size_t end = report.find('\n', at);
        lines.push_back(report.substr(at, end - at));
        at = end + 1;
    }
    // Keeps the comparison from passing on an empty or cut-down report.
    ASSERT_GE(lines.size(), 6u) << report;
    EXPECT_EQ(logged, lines);
}

// The pacing over textures that only stand for themselves: which can wait is the test's choice.
struct Pacing {
    // Owns the textures for the whole test, because the work lists and the held list keep plain
    // pointers to them.
    std::vector<std::unique_ptr<Texture>> owned;
    std::vector<Texture*> make(size_t n) {
        std::vector<Texture*> out;
        for (size_t i = 0; i < n; ++i) {
            owned.push_back(std::make_unique<Texture>());
            out.push_back(owned.back().get());
        }
        return out;
    }
};

TEST(UploadPacing, BurstsAfterManyNewTexturesAndDefersOnlyWhatMayWait) {
    Pacing p;
    PacingSettings s;
    UploadPacer pacer(s);
    // Each texture may wait, so only the budget and the directly bound count decide what is
    // deferred.
    pacer.can_wait = [](const Texture*) { return true; };
    uint64_t clock = 0;
    // Time moves only when the test adds to the clock, which makes the spent budget exact.
    pacer.clock_ns = [&] { return clock; };
    std::vector<Texture*> held;
    pacer.not_ready = [&](Texture* t) { held.push_back(t); };

    // 300 new lazy pool textures in one frame, no loading: burst with the 24 ms budget.
    std::vector<Texture*> work = p.make(300);
    size_t direct = 0;
    // The third value is the number of frames since a loading screen, and ~0 puts that far out of
    // reach. The 300 textures must therefore cause the burst by their number alone.
    pacer.pace(work, direct, {1, false, ~0ull, 0});
    EXPECT_TRUE(pacer.burst());
    EXPECT_EQ(pacer.budget_ns(), 24000000u);
    // Within 30 frames of a loading screen, 65 new ones already burst.
    std::vector<Texture*> after_load = p.make(65);
    pacer.pace(after_load, direct, {2, false, 10, 0});
    EXPECT_TRUE(pacer.burst());
    std::vector<Texture*> calm = p.make(65);
    // Again 65 textures, but no loading screen nearby: the same number that burst a frame ago
    // stays below the normal threshold.
    pacer.pace(calm, direct, {3, false, ~0ull, 0});
    EXPECT_FALSE(pacer.burst()) << "the next frame starts with the normal budget";
    EXPECT_EQ(pacer.budget_ns(), 6000000u);

    // Preparing spends the budget; the next deferrable pool texture waits in the not-ready set.
    std::vector<Texture*> four = p.make(4);
    // The first direct entries of the list are bound directly and must not wait; here that is
    // four[0] alone.
    direct = 1;
    pacer.pace(four, direct, {4, false, ~0ull, 0});
    int prepared = 0;
    // Nothing is spent when this one asks, so it is prepared although its 7 ms go past the 6 ms
    // budget. The check comes before the work, not after.
    EXPECT_TRUE(pacer.prepare_or_defer(four[1], 1, direct, [&] { clock += 7000000, ++prepared; }));
    // 7 ms are spent now, so the callback must not run and the texture goes to not_ready.
    EXPECT_FALSE(pacer.prepare_or_defer(four[2], 2, direct, [&] { ++prepared; }));
    EXPECT_TRUE(pacer.prepare_or_defer(four[0], 0, direct, [&] { ++prepared; }))
        << "a directly bound one is prepared";
    EXPECT_EQ(prepared, 2);
    EXPECT_EQ(held, std::vector<Texture*>{four[2]});
    // Spent: the deferrable entries leave the list before any barrier.
    std::vector<Texture*> again = four;
    // The same frame number as before, so the 7 ms still count. pace then drops the entries that
    // can wait from the list itself, and only the directly bound one stays.
    direct = 1;
    pacer.pace(again, direct, {4, false, ~0ull, 0});
    EXPECT_EQ(again, std::vector<Texture*>{four[0]});
    EXPECT_EQ(direct, 1u);

    // Pacing off: everything at once.
    PacingSettings off;
    off.upload_ms = 0;
    UploadPacer none(off);
    // Textures may still wait under this pacer, so the zero budget setting alone must be what
    // stops any deferral.
    none.can_wait = pacer.can_wait;
    std::vector<Texture*> all = p.make(3);
    direct = 0;
    none.pace(all, direct, {1, false, ~0ull, 1000});
    int n = 0;
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_TRUE(none.prepare_or_defer(all[i], i, direct, [&] { ++n; }));
    EXPECT_EQ(n, 3);
    // With pacing off the list keeps its three entries, each callback runs, and nothing is counted
    // as deferred.
    EXPECT_EQ(none.deferred(), 0u);
}

} // namespace
