/*
 * Keeps one live frame at the start of the work area and a ring of finished frames behind it.
 * Commands get offsets into the live frame from next_entry and next_detail; tap_frame then copies
 * that frame into the ring and empties it, and copy_histories drains the ring into the caller's
 * buffer. The members take no lock, so calls must be serialized from outside.
 */
#include "services/audren/Server/performance_manager.h"

#include "services/audren/Utils/span_io.h"

#include <cstring>

namespace zelk::audren {
namespace {

constexpr uint32_t kMagicPerf = 0x46524550; // "PERF"

struct Version {
    uint32_t header, record;
};
// Indexed by version: 1 picks the first row, every other value the second.
constexpr Version kVersions[] = {{24, 16}, {48, 24}};

class PerformanceManagerGeneric final : public PerformanceManager {
  public:
    PerformanceManagerGeneric(int version, uint8_t* area, uint64_t size, uint32_t capacity)
        : v_(kVersions[version == 1 ? 0 : 1]), version_(version), area_(area), capacity_(int32_t(capacity)) {
        frame_size_ = performance_frame_size(version, capacity);
        history_ = area + frame_size_;
        // One frame's worth of the area is the live frame, hence the - 1; the division drops the
        // spare bytes at the end.
        history_frames_ = static_cast<int32_t>(size / frame_size_) - 1;
        std::memset(area, 0, size_t(size));
    }

    uint32_t copy_histories(uint8_t* out, uint64_t size) override {
        if (!out || size == 0) return 0;
        uint64_t written = 0;
        // Equal indices mean an empty ring, so a frame stays unread until read_ steps past it.
        while (read_ != write_) {
            const uint8_t* f = history_ + size_t(read_) * frame_size_;
            const uint32_t entries = load<uint32_t>(f + 4), details = load<uint32_t>(f + 8);
            // Worst case for this frame: all its records plus two headers, its own and the zeroed
            // one that ends the output. A frame that does not fit stays in the ring for the next
            // call.
            const uint64_t room = uint64_t(entries + details) * v_.record + (version_ == 1 ? 48 : 96);
            if (size - written < room) break;
            uint8_t* header = out + written;
            uint64_t at = written + v_.header;
            uint32_t copied_entries = 0, copied_details = 0, total = 0;
            auto copy_records = [&](uint32_t first, uint32_t count, uint32_t& copied, bool sum) {
                for (uint32_t i = 0; i < count; ++i) {
                    const uint8_t* rec = f + v_.header + size_t(first + i) * v_.record;
                    const uint32_t start = load<uint32_t>(rec + 4), time = load<uint32_t>(rec + 8);
                    // A record with both times zero was reserved but got no times, so it is left
                    // out and the copied counts can be lower than the stored ones.
                    if (!start && !time) continue;
                    std::memcpy(out + at, rec, v_.record);
                    at += v_.record;
                    ++copied;
                    if (sum) total += time;
                }
            };
            copy_records(0, entries, copied_entries, true);
            // Details start after all capacity_ entry slots, however few entries were used. Their
            // times stay out of the total.
            copy_records(uint32_t(capacity_), details, copied_details, false);
            // The header goes in last because its counts are known only now; copying it whole
            // first keeps the fields tap_frame stored from offset 20 on.
            std::memcpy(header, f, v_.header);
            store<uint32_t>(header, kMagicPerf);
            store<uint32_t>(header + 4, copied_entries);
            store<uint32_t>(header + 8, copied_details);
            store<uint32_t>(header + 16, total);
            written = at;
            // The running end offset from the start of out, which is also where the next frame's
            // header begins.
            store<uint32_t>(header + 12, static_cast<uint32_t>(written));
            read_ = (read_ + 1) % history_frames_;
        }
        // Ends the list for the reader; these bytes are not part of the returned size.
        if (size - written >= v_.header) std::memset(out + written, 0, v_.header);
        return static_cast<uint32_t>(written);
    }

    void set_target_node_id(uint32_t id) override { target_ = id; }
    bool is_target_node_id(uint32_t id) const override { return target_ == id; }

    bool next_entry(PerformanceEntryAddresses& out, uint8_t type, uint32_t node) override {
        return reserve(out, entries_, capacity_, 0, 4, type, 0, node, false);
    }
    bool next_detail(PerformanceEntryAddresses& out, uint8_t type, uint8_t parent, uint32_t node) override {
        return reserve(out, details_, kPerformanceDetails, capacity_, 8, type, parent, node, true);
    }

    void tap_frame(uint8_t flag, uint32_t value, uint64_t time_value) override {
        if (history_frames_ <= 0) return;
        uint8_t* slot = history_ + size_t(write_) * frame_size_;
        std::memcpy(slot, area_, frame_size_);
        write_ = (write_ + 1) % history_frames_;
        store<uint32_t>(slot + 20, value);
        if (version_ != 1) {
            store<uint64_t>(slot + 24, time_value);
            store<uint32_t>(slot + 32, static_cast<uint32_t>(taps_));
            slot[36] = flag;
        }
        ++taps_;
        // Both the reservation counters and the counts in the live header restart; old record
        // bytes may stay, since reserve clears each record as it hands it out.
        entries_ = details_ = 0;
        store<uint32_t>(area_ + 4, 0);
        store<uint32_t>(area_ + 8, 0);
    }

  private:
    bool reserve(PerformanceEntryAddresses& out, int32_t& count, int32_t limit, int32_t first,
                 int32_t count_offset, uint8_t type, uint8_t parent, uint32_t node, bool detail) {
        // Cleared first, so a refused reservation leaves frame null.
        out = {};
        if (count >= limit) return false;
        // With version 2 and a capacity of 10, the fourth detail sits at 48 + (10 + 3) * 24 = 360,
        // its start time at 364 and its processing time at 368.
        const uint32_t offset = v_.header + uint32_t(first + count) * v_.record;
        uint8_t* rec = area_ + offset;
        std::memset(rec, 0, v_.record);
        store<uint32_t>(rec, node);
        rec[12] = type;
        if (detail) rec[13] = parent;
        out.frame = reinterpret_cast<uint32_t*>(area_);
        out.frame_words = frame_size_ / 4;
        out.start_offset = int32_t(offset + 4);
        out.processing_offset = int32_t(offset + 8);
        out.count_offset = count_offset;
        ++count;
        return true;
    }

    Version v_;
    int version_;
    uint8_t* area_;
    uint8_t* history_;
    uint32_t frame_size_ = 0;
    int32_t history_frames_ = 0;
    int32_t capacity_;
    uint32_t target_ = 0;
    int32_t entries_ = 0, details_ = 0, write_ = 0, read_ = 0, taps_ = 0;
};

} // namespace

uint32_t performance_frame_size(int version, uint32_t capacity) {
    const Version& v = kVersions[version == 1 ? 0 : 1];
    return v.header + v.record * capacity + v.record * uint32_t(kPerformanceDetails);
}

std::unique_ptr<PerformanceManager> make_performance_manager(int version, uint8_t* area, uint64_t area_size,
                                                             uint32_t capacity) {
    return std::make_unique<PerformanceManagerGeneric>(version, area, area_size, capacity);
}

} // namespace zelk::audren
