#pragma once
// Per-frame timing records of a renderer's voice, mix, sink and effect commands, kept in a ring
// of frames and handed to the game in each update's performance output.
#include <cstdint>
#include <memory>

namespace zelk::audren {

inline constexpr int32_t kPerformanceDetails = 100;

// Where a command writes its times: offsets in bytes from the current frame.
struct PerformanceEntryAddresses {
    uint32_t* frame = nullptr;
    uint64_t frame_words = 0;
    int32_t start_offset = 0;
    int32_t count_offset = 0;
    int32_t processing_offset = 0;
};

class PerformanceManager {
  public:
    virtual ~PerformanceManager() = default;
    virtual uint32_t copy_histories(uint8_t* out, uint64_t size) = 0;
    virtual void set_target_node_id(uint32_t id) = 0;
    virtual bool is_target_node_id(uint32_t id) const = 0;
    virtual bool next_detail(PerformanceEntryAddresses& out, uint8_t detail_type, uint8_t entry_type,
                             uint32_t node) = 0;
    virtual bool next_entry(PerformanceEntryAddresses& out, uint8_t entry_type, uint32_t node) = 0;
    virtual void tap_frame(uint8_t flag, uint32_t value, uint64_t time_value) = 0;
};

// Frame size of the version (1 below revision 5): header, E entries, 100 details.
uint32_t performance_frame_size(int version, uint32_t entry_capacity);
// The manager over a work area of frame size x (frames + 1) + 12 bytes (the caller's memory).
std::unique_ptr<PerformanceManager> make_performance_manager(int version, uint8_t* area, uint64_t area_size,
                                                             uint32_t entry_capacity);

} // namespace zelk::audren
