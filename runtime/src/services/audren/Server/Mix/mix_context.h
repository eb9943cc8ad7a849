#pragma once
// Mixes: groups of mix buffers with a volume matrix, fed by voices, other mixes and
// splitters, ending in the final mix (mix 0); their update records and processing order.
#include "services/audren/Server/Splitter/splitter_context.h"
#include "services/audren/Utils/span_io.h"

#include <cstdint>
#include <vector>

namespace zelk::audren {

inline constexpr uint32_t kResultMixCycle = 0x5699;
inline constexpr int32_t kNoDistance = static_cast<int32_t>(0x80000000u);
inline constexpr uint32_t kMixRecordSize = 2352;

class BaseEffect;

struct MixInfo {
    float volume = 0;
    uint32_t sample_rate = 0, buffer_count = 0;
    uint8_t in_use = 0;
    int32_t mix_id = kNoMix;
    uint32_t node_id = 0, buffer_offset = 0;
    int32_t distance = kNoDistance;
    uint32_t effect_count = 0;
    int32_t destination_mix_id = kNoMix;
    int32_t destination_splitter_id = -1;
    uint8_t effect_flag = 0;
    float volumes[kMaxMixBuffers][kMaxMixBuffers] = {};
    int32_t* effect_order = nullptr; // effect_count entries, -1 empty
};

class MixContext {
  public:
    void set_up(uint32_t mix_count, uint32_t effect_count, int32_t revision);
    // Reads the section (header from revision 7); 0, 0x5299 or 0x5699.
    uint32_t update(SequenceReader& reader, uint32_t section_size, uint32_t renderer_buffer_count,
                    SplitterContext& splitters, const std::vector<BaseEffect*>& effects);
    // Orders the mixes by distance, or topologically with splitters; false on a cycle.
    bool sort(bool topological);

    std::vector<MixInfo>& mixes() { return mixes_; }
    const std::vector<int32_t>& sorted() const { return sorted_; }
    bool edge(uint32_t from, uint32_t to) const;

  private:
    void set_edge(uint32_t from, uint32_t to, bool on);
    void update_distances();
    bool topological_sort();
    void assign_buffer_offsets();
    bool connect(MixInfo& mix, int32_t destination, int32_t splitter, SplitterContext& splitters);

    int32_t revision_ = 0;
    std::vector<MixInfo> mixes_;
    std::vector<int32_t> sorted_;
    std::vector<int32_t> effect_orders_;
    std::vector<uint8_t> edges_;
};

} // namespace zelk::audren
