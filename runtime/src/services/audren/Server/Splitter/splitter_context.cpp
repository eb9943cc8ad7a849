/*
 * Reads the splitter section of an update: splitters, which each hold a linked list of
 * destinations, and destinations, which each hold a target mix and its volumes. set_up fixes the
 * record formats for the revision, update relinks the lists and refreshes the destinations, and
 * destination_mixes walks a list to tell which mixes a splitter feeds. The dirty flags set by one
 * update last until the next begins, so their reader has to run in between.
 */
#include "services/audren/Server/Splitter/splitter_context.h"

#include "services/audren/Server/memory_pool.h"

#include <algorithm>
#include <cstring>

namespace zelk::audren {
namespace {

constexpr uint32_t kMagicHeader = 0x48444E53;      // "SNDH"
constexpr uint32_t kMagicInfo = 0x49444E53;        // "SNDI"
constexpr uint32_t kMagicDestination = 0x44444E53; // "SNDD"

} // namespace

void SplitterContext::set_up(int32_t revision, uint32_t splitters, uint32_t destinations) {
    revision_ = revision;
    infos_.clear();
    destinations_.clear();
    // With no splitters or destinations both vectors stay empty, so ids fail the range checks, and
    // the division by the splitter count in update is never reached.
    if (revision < 2 || splitters == 0 || destinations == 0) return;
    version_ = revision >= 12 ? 2 : 1;
    whole_count_ = revision >= 5;
    reset_by_flag_ = revision >= 13;
    float_filters_ = revision >= 15;
    infos_.resize(splitters);
    for (uint32_t i = 0; i < splitters; ++i)
        infos_[i].id = static_cast<int32_t>(i);
    destinations_.resize(destinations);
    for (uint32_t i = 0; i < destinations; ++i)
        destinations_[i].id = static_cast<int32_t>(i);
}

// Version 2 adds two filters, 12 bytes each or 24 with float coefficients, which accounts for the
// step from 144 to 168.
uint32_t SplitterContext::destination_record_size() const {
    if (version_ == 1) return 112;
    return float_filters_ ? 168 : 144;
}

std::vector<int32_t> SplitterContext::destination_mixes(int32_t splitter_id) const {
    std::vector<int32_t> out;
    if (splitter_id < 0 || static_cast<size_t>(splitter_id) >= infos_.size()) return out;
    const SplitterInfo& info = infos_[size_t(splitter_id)];
    int32_t d = info.first;
    // The count limits the walk as well as the end mark, because an id listed twice can make a
    // destination link to itself.
    for (int32_t k = 0; k < info.destination_count && d >= 0; ++k, d = destinations_[size_t(d)].next)
        if (destinations_[size_t(d)].mix_id != kNoMix) out.push_back(destinations_[size_t(d)].mix_id);
    return out;
}

uint32_t SplitterContext::update(SequenceReader& reader) {
    const uint8_t* header = reader.read(32);
    if (load<uint32_t>(header) != kMagicHeader) return kResultInvalidUpdate;
    const uint32_t info_records = load<uint32_t>(header + 4),
                   destination_records = load<uint32_t>(header + 8);
    for (SplitterInfo& info : infos_)
        info.dirty = 0;
    for (uint32_t n = 0; n < info_records; ++n) {
        const uint8_t* r = reader.read(16);
        if (load<uint32_t>(r) != kMagicInfo) {
            // A record with another magic ends the list early; stepping back leaves those bytes
            // for the next part of the section.
            reader.rewind(16);
            break;
        }
        const int32_t id = load<int32_t>(r + 4);
        const int32_t count = load<int32_t>(r + 12);
        if (id >= 0 && static_cast<size_t>(id) < infos_.size()) {
            SplitterInfo& info = infos_[size_t(id)];
            const int32_t total = static_cast<int32_t>(destinations_.size());
            // Before revision 5 a splitter gets at most an equal share of the destinations: with
            // 24 destinations and 10 splitters that is 2, so a record with 5 ids has its last 3
            // skipped below.
            const int32_t used =
                whole_count_ ? count : std::min<int32_t>(count, total / static_cast<int32_t>(infos_.size()));
            std::vector<int32_t> ids;
            for (int32_t k = 0; k < used; ++k)
                ids.push_back(reader.read_int());
            // An id outside the destinations would link foreign memory: refuse the record.
            for (int32_t d : ids)
                if (d < 0 || d >= total) return kResultInvalidUpdate;
            if (used > 0) {
                info.first = -1;
                // Linking from the last id to the first keeps the record's order: ids 4, 7, 2 give
                // first = 4, then 7, then 2, then -1.
                for (size_t k = ids.size(); k-- > 0;) {
                    destinations_[size_t(ids[k])].next = info.first;
                    info.first = ids[k];
                }
                info.destination_count = used;
            } else {
                // This alone empties the list, since destination_mixes stops at a negative index
                // whatever the count says.
                info.first = -1;
            }
            if (count > used) reader.skip(4 * size_t(count - used));
            info.sample_rate = load<uint32_t>(r + 8);
            info.dirty = 1;
        }
        reader.skip(12);
    }
    const uint32_t size = destination_record_size();
    for (uint32_t n = 0; n < destination_records; ++n) {
        const uint8_t* r = reader.read(size);
        if (load<uint32_t>(r) != kMagicDestination) {
            reader.rewind(size);
            break;
        }
        const int32_t id = load<int32_t>(r + 4);
        if (id < 0 || static_cast<size_t>(id) >= destinations_.size()) continue;
        SplitterDestination& d = destinations_[size_t(id)];
        d.mix_id = load<int32_t>(r + 104);
        std::memcpy(d.volumes, r + 8, sizeof d.volumes);
        // The flags follow the filters: at 108 and 109 without them, at 132 and 133 with the short
        // ones, at 156 and 157 with float ones.
        uint32_t in_use_at = 108, reset_at = 109;
        if (version_ == 2) {
            const uint32_t fsize = float_filters_ ? 24 : 12;
            for (int f = 0; f < 2; ++f)
                d.filters[f] = read_biquad_filter(r + 108 + fsize * f, float_filters_);
            in_use_at = 108 + 2 * fsize;
            reset_at = in_use_at + 1;
        }
        const uint8_t in_use = r[in_use_at];
        // Before revision 13 a destination resets when it goes from unused to used. That needs the
        // old in_use, so the new value is stored only after this.
        const bool reset = reset_by_flag_ ? r[reset_at] != 0 : (!d.in_use && in_use);
        if (reset) {
            // Makes the previous volumes equal to the new ones, so no difference from earlier use
            // remains.
            std::memcpy(d.previous_volumes, d.volumes, sizeof d.volumes);
            d.consumed = 0;
        }
        d.in_use = in_use;
    }
    return 0;
}

} // namespace zelk::audren
