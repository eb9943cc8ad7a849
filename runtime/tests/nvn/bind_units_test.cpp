// The draw-resource pieces that need no device: the range analysis between dispatches, the
// size-query scan (checked against spirv-dis of the same module), the recent-dispatch ring, and
// the pool arrays' usability decision.
#include "support/run_command.h"
#include "support/scratch_dir.h"

#include "gfx/nvn/be/replay_state.h"
#include "gfx/nvn/bind/binding_ranges.h"
#include "gfx/nvn/bind/pool_arrays.h"
#include "gfx/nvn/bind/size_queries.h"
#include "gfx/nvn/passes/dispatch_ring.h"
#include "gfx/nvn/pipe/prog_layouts.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/textures/texture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>

namespace {

using namespace zelk;
using namespace zelk::nvn::be;
using gfx::spirv::BindingClass;

// A compute shader: binding 0 only queried, 1 queried and written, set 1 binding 2 only asked for
// its levels, set 1 binding 3 sampled, binding 4 declared and unused.
const uint32_t kQueryModule[] = {
#include "size_query_module.inc"
};

// A key packs the descriptor set into the high 16 bits and the binding into the low 16, so set 1
// binding 2 is 0x10002. The first half checks the scan's key list; the second writes the same
// words to a file and asks size_query_only about five bindings found by name in the disassembly.
TEST(SizeQueries, OnlyQueriedBindingsAgreeWithTheDisassembly) {
    const std::vector<uint32_t> keys = size_query_keys(kQueryModule, std::size(kQueryModule));
    EXPECT_EQ(keys, (std::vector<uint32_t>{0u << 16 | 0u, 1u << 16 | 2u}));

    // The same module through spirv-dis: the names of the bindings and what uses them.
    const std::string path = (qorn_test::scratch_dir("size_queries") / "q.spv").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(kQueryModule), sizeof kQueryModule);
    const std::string text = qorn_test::run("spirv-dis " + path);
    ASSERT_NE(text.find("OpImageQuerySize"), std::string::npos) << text.substr(0, 200);
    std::smatch m;
    // Searches the text for the two decorations of a variable. s and n start at 0, so a name that
    // has no such decoration comes back as set 0, binding 0, which is also a real binding of this
    // module.
    auto binding_of = [&](const std::string& name) {
        const std::regex set("OpDecorate %" + name + " DescriptorSet (\\d+)"), b("OpDecorate %" + name + " Binding (\\d+)");
        uint32_t s = 0, n = 0;
        if (std::regex_search(text, m, set)) s = uint32_t(std::stoul(m[1]));
        if (std::regex_search(text, m, b)) n = uint32_t(std::stoul(m[1]));
        return std::pair{s, n};
    };
    ShaderInfo shader;
    shader.words.assign(std::begin(kQueryModule), std::end(kQueryModule));
    for (auto [name, only] : {std::pair{"queried_only", true}, {"queried_and_written", false}, {"sampled_levels", true},
                              {"sampled", false}, {"unused", false}}) {
        const auto [set, binding] = binding_of(name);
        EXPECT_EQ(size_query_only(&shader, set, binding), only) << name;
    }
}

// What matters most here is that size_query_keys returns at all: each load names the other's
// result as its source, so a walk back from %2 without a stop would go round forever. The result
// may hold the queried binding or nothing, hence the upper bound instead of an exact list.
TEST(SizeQueries, ALoopingDerivationEndsTheWalk) {
    // %2 = OpLoad %1 and %1 = OpLoad %2: a malformed chain, then a query of %2.
    std::vector<uint32_t> w = {0x07230203, 0x10600, 0, 10, 0};
    // The first word of an instruction holds its length in words, itself included, above the
    // 16-bit opcode. The decoration has three operands, so its first word is 4 << 16 | 71.
    auto op = [&](uint32_t code, std::initializer_list<uint32_t> rest) {
        w.push_back((uint32_t(rest.size() + 1) << 16) | code);
        w.insert(w.end(), rest);
    };
    op(71, {1, 33, 7}); // OpDecorate %1 Binding 7
    op(61, {5, 2, 1});  // %2 = OpLoad %1
    op(61, {5, 1, 2});  // %1 = OpLoad %2
    op(104, {6, 7, 2}); // OpImageQuerySize %2
    const std::vector<uint32_t> keys = size_query_keys(w.data(), w.size());
    EXPECT_LE(keys.size(), 1u);
}

// A layout of buffer bindings over one fake shader: records made here, stage slot 5.
struct RangeFixture {
    // Each LayoutBinding made by add() keeps the address of this member, so a fixture must stay
    // where it is while its layout is in use.
    ShaderInfo shader;
    ProgLayout layout;
    // Adds a reflection record and the layout entry that refers to it by index. The binding number
    // is the count of entries so far, and lb.slot 5 selects the rs.uniform[5] and rs.storage[5]
    // rows that the test fills.
    void add(uint32_t type, BindingClass source, int32_t slot, uint8_t written = 0) {
        gfx::spirv::ShaderBinding b;
        b.descriptor_type = type;
        b.binding_class = source;
        b.class_index = slot;
        b.storage_slot = type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER ? slot : -1;
        b.written = written;
        shader.reflection.bindings.push_back(b);
        LayoutBinding lb;
        lb.descriptor_type = type;
        lb.shader = &shader;
        lb.record = int32_t(shader.reflection.bindings.size() - 1);
        lb.slot = 5;
        lb.binding = uint32_t(layout.bindings.size());
        layout.bindings.push_back(lb);
    }
};

// Only fixture a is accumulated, so b, c and d are each compared with a's ranges alone: a read of
// 0x1000 to 0x10FF and a write of 0x2000 to 0x20FF. Fixture d starts at 0x2080, inside that write,
// and the indirect address 0x20F4 lies in it too.
TEST(BindingRanges, DispatchesConflictOnlyWhereTheyTouchTheSameBytes) {
    ReplayState& rs = replay_state();
    rs.uniform[5][0] = {0x1000, 256};
    rs.storage[5][0] = {0x2000, 256};
    rs.storage[5][1] = {0x3000, 256};
    rs.storage[5][2] = {0x2080, 0}; // size 0: to the end of memory
    RangeFixture a, b, c, d;
    a.add(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, BindingClass::uniform_slot, 0);
    a.add(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, BindingClass::bound_storage, 0, 1);
    b.add(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, BindingClass::uniform_slot, 0);
    b.add(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, BindingClass::bound_storage, 1, 1);
    c.add(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, BindingClass::bound_storage, 0);
    d.add(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, BindingClass::bound_storage, 2, 1);
    earlier_ranges().clear();
    ASSERT_TRUE(collect_bound_ranges(&a.layout, 0));
    accumulate_bound_ranges();
    ASSERT_TRUE(collect_bound_ranges(&b.layout, 0));
    EXPECT_FALSE(binds_overlap()) << "the same uniform buffer read, disjoint storage written";
    ASSERT_TRUE(collect_bound_ranges(&c.layout, 0));
    EXPECT_TRUE(binds_overlap()) << "a storage buffer the previous dispatch wrote";
    ASSERT_TRUE(collect_bound_ranges(&d.layout, 0));
    EXPECT_TRUE(binds_overlap()) << "size 0 reaches to the end of memory";
    ASSERT_TRUE(collect_bound_ranges(&b.layout, 0x20F4));
    EXPECT_TRUE(binds_overlap()) << "indirect arguments in written bytes";
    RangeFixture bad;
    bad.add(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, BindingClass::bound_texture, 0);
    EXPECT_FALSE(collect_bound_ranges(&bad.layout, 0)) << "a source the analysis cannot name";
    // Storage images: levels of one image apart do not meet, the same level does.
    static int image;
    earlier_ranges().clear();
    current_ranges().clear();
    // The address of a plain int serves as the image's identity. Both entries name the same one,
    // so the levels decide the answer.
    earlier_ranges().storage.push_back({&image, 0, 1, 0, 0xFFFFFFFF});
    current_ranges().storage.push_back({&image, 1, 2, 0, 0xFFFFFFFF});
    EXPECT_FALSE(binds_overlap());
    current_ranges().storage[0].level_start = 0;
    EXPECT_TRUE(binds_overlap());
    // The current list is now empty while the earlier one still holds the image, so the flag alone
    // has to produce the overlap.
    current_ranges().clear();
    current_ranges().untracked_reads = true;
    EXPECT_TRUE(binds_overlap()) << "reads through the pool arrays meet any earlier storage image";
    // The range lists and the replay state outlive the test, so they are emptied for whatever runs
    // next in the process.
    earlier_ranges().clear();
    current_ranges().clear();
    rs = ReplayState{};
}

// The expected numbers are absolute, so nothing may have pushed before. Of pushes 0 to 69 the
// first six are overwritten, leaving 6 at index 0 and 69 at index 63. The counter goes in at byte
// 8 of the record and is read from byte 0 of the held bytes: the ring keeps what follows the first
// 8 bytes.
TEST(DispatchRing, AfterSeventyPushesTheRingHoldsTheLastSixtyFour) {
    const uint64_t before = dispatch_records_pushed();
    ASSERT_EQ(before, 0u) << "the ring is fresh in this process";
    for (uint64_t n = 0; n < 70; ++n) {
        uint8_t rec[kDispatchRecordBytes] = {};
        std::memcpy(rec + 8, &n, 8);
        push_dispatch_record(rec);
    }
    const std::vector<RingRecord> held = read_dispatch_ring();
    ASSERT_EQ(held.size(), 64u);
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
    const uint32_t enough[6] = {131584, 131328, 4608, 4352, 135680, 270336};
    std::copy(enough, enough + 6, f.limits);
    EXPECT_TRUE(decide_pool_arrays(f).usable);
    EXPECT_EQ(decide_pool_arrays(f).sets_per_pair, 2u);
    // The six values are exact minimums: taking 1 from any one of them, with the other five left
    // alone, has to make the arrays unusable.
    for (int i = 0; i < 6; ++i) {
        PoolArraysFacts g = f;
        --g.limits[i];
        EXPECT_FALSE(decide_pool_arrays(g).usable) << "limit " << i;
    }
    // 811008 is 3 times the 270336 used above and 2162688 is 8 times it, giving 3 and 8 sets. The
    // single multiple still gave 2, and the last row, 248 times as large, stays at 8.
    for (auto [all, sets] : {std::pair{811008u, 3u}, {2162688u, 8u}, {67108863u, 8u}}) {
        f.limits[5] = all;
        EXPECT_EQ(decide_pool_arrays(f).sets_per_pair, sets) << all;
    }
    // The limits are still large enough here, so the missing feature alone must refuse the arrays
    // and put the reason in the line.
    f.non_uniform = false;
    const PoolArraysDecision d = decide_pool_arrays(f);
    EXPECT_FALSE(d.usable);
    EXPECT_NE(d.line.find("NOT usable: programs that sample through the pools are not drawn"), std::string::npos);
}

} // namespace
