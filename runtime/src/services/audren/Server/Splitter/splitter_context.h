#pragma once
// Splitters fan one source out to several mixes, each destination with its own volumes (and,
// from revision 12, its own two filters).
#include "services/audren/Server/Voice/voice_info.h"
#include "services/audren/Utils/span_io.h"

#include <cstdint>
#include <vector>

namespace zelk::audren {

struct SplitterDestination {
    int32_t id = 0;
    int32_t mix_id = kNoMix;
    uint8_t in_use = 0;
    uint8_t consumed = 0; // the ramp flag: set by generation when used, cleared at its next frame
    float volumes[kMaxMixBuffers] = {};
    float previous_volumes[kMaxMixBuffers] = {};
    int32_t next = -1; // next destination of the same splitter
    BiquadFilter filters[2];
    uint8_t filter_used[2] = {};
    BiquadState filter_states[4]; // the filter-and-mix states (0, 1) and their saved copies (2, 3)
};

struct SplitterInfo {
    int32_t id = 0;
    uint32_t sample_rate = 0;
    int32_t destination_count = 0;
    uint8_t dirty = 0;
    int32_t first = -1;
};

class SplitterContext {
  public:
    // Empty below revision 2 or without splitters or destinations.
    void set_up(int32_t revision, uint32_t splitters, uint32_t destinations);
    bool active() const { return !infos_.empty() && !destinations_.empty(); }
    // Reads the section; 0 or 0x5299.
    uint32_t update(SequenceReader& reader);

    std::vector<SplitterInfo>& infos() { return infos_; }
    std::vector<SplitterDestination>& destinations() { return destinations_; }
    // The mix ids a splitter's list reaches (at most its destination count).
    std::vector<int32_t> destination_mixes(int32_t splitter_id) const;
    int version() const { return version_; }

  private:
    uint32_t destination_record_size() const;
    int32_t revision_ = 0;
    int version_ = 1;
    bool whole_count_ = false, reset_by_flag_ = false, float_filters_ = false;
    std::vector<SplitterInfo> infos_;
    std::vector<SplitterDestination> destinations_;
};

} // namespace zelk::audren
