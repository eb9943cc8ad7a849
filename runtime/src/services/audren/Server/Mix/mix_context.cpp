/*
 * Reads the mix section of an update into MixInfo entries, then works out the processing order and
 * each mix's place in the shared mix buffers. update checks the records in one pass and applies
 * them in a second; connect keeps the edge matrix in step with the destinations, and a change
 * leads to sort, which uses topological_sort when splitters are active and update_distances
 * otherwise. The splitters and effects must already hold this frame's input, because update reads
 * the splitters' dirty flags and destinations and the effects' mix ids and orders.
 */
#include "services/audren/Server/Mix/mix_context.h"

#include "services/audren/Server/Effect/effects.h"
#include "services/audren/Server/memory_pool.h"

#include <algorithm>
#include <cstring>

namespace zelk::audren {

void MixContext::set_up(uint32_t n, uint32_t effect_count, int32_t revision) {
    revision_ = revision;
    mixes_.assign(n, MixInfo{});
    // One flat array serves all mixes, and each mix points at its own slice. The vector must not
    // be resized after this, or the pointers would dangle.
    effect_orders_.assign(size_t(n) * effect_count, -1);
    for (uint32_t j = 0; j < n; ++j) {
        MixInfo& m = mixes_[j];
        m.effect_count = effect_count;
        m.effect_flag = revision >= 3 ? 1 : 0;
        m.effect_order = effect_count ? &effect_orders_[size_t(j) * effect_count] : nullptr;
    }
    // The final mix has its id from the start; the others hold kNoMix until a record arrives.
    if (n) mixes_[0].mix_id = 0;
    sorted_.assign(n, -1);
    // One bit per pair of mixes, rounded up to bytes: 10 mixes need 100 bits, so 13 bytes. Below
    // revision 2 the matrix is empty, edge answers false and set_edge does nothing.
    edges_.assign(revision >= 2 ? (size_t(n) * n + 7) / 8 : 0, 0);
}

bool MixContext::edge(uint32_t from, uint32_t to) const {
    // Row from, column to. With 10 mixes the edge from 2 to 5 is bit 25, which is bit 1 of byte 3.
    const size_t bit = size_t(to) + size_t(from) * mixes_.size();
    return bit / 8 < edges_.size() && (edges_[bit / 8] >> (bit % 8)) & 1;
}

void MixContext::set_edge(uint32_t from, uint32_t to, bool on) {
    const size_t bit = size_t(to) + size_t(from) * mixes_.size();
    if (bit / 8 >= edges_.size()) return;
    if (on)
        edges_[bit / 8] |= uint8_t(1u << (bit % 8));
    else
        edges_[bit / 8] &= uint8_t(~(1u << (bit % 8)));
}

// Returns true if the mix's outgoing edges were rebuilt, which tells update that a new sort is
// needed.
bool MixContext::connect(MixInfo& mix, int32_t destination, int32_t splitter, SplitterContext& splitters) {
    // A dirty splitter may lead to other mixes although its id is the same, so comparing ids alone
    // would leave stale edges.
    const bool splitter_dirty = mix.destination_splitter_id >= 0 &&
                                static_cast<size_t>(mix.destination_splitter_id) < splitters.infos().size() &&
                                splitters.infos()[size_t(mix.destination_splitter_id)].dirty;
    if (destination == mix.destination_mix_id && splitter == mix.destination_splitter_id && !splitter_dirty)
        return false;
    const uint32_t n = static_cast<uint32_t>(mixes_.size());
    const uint32_t from = static_cast<uint32_t>(mix.mix_id);
    // The whole row is cleared first, since the old splitter may have set several edges.
    for (uint32_t to = 0; to < n; ++to)
        set_edge(from, to, false);
    // A splitter counts only when there is no direct destination. It may feed several mixes, and
    // each gets an edge.
    if (destination == kNoMix && splitter != -1)
        for (int32_t to : splitters.destination_mixes(splitter))
            if (to >= 0 && static_cast<uint32_t>(to) < n) set_edge(from, static_cast<uint32_t>(to), true);
    if (destination != kNoMix) set_edge(from, static_cast<uint32_t>(destination), true);
    mix.destination_mix_id = destination;
    mix.destination_splitter_id = splitter;
    return true;
}

uint32_t MixContext::update(SequenceReader& reader, uint32_t section_size, uint32_t renderer_buffer_count,
                            SplitterContext& splitters, const std::vector<BaseEffect*>& effects) {
    const size_t start = reader.position();
    const uint32_t n = static_cast<uint32_t>(mixes_.size());
    uint32_t records = n;
    if (revision_ >= 7) {
        const uint8_t* header = reader.read(32);
        records = load<uint32_t>(header + 4);
        // The sum is made in 64 bits, so a huge record count cannot wrap around to a matching
        // section size.
        if (section_size != 32 + uint64_t(kMixRecordSize) * records) return kResultInvalidUpdate;
    } else if (section_size != uint64_t(kMixRecordSize) * n) {
        return kResultInvalidUpdate;
    }
    const size_t first = reader.position();
    // Every index a record carries is checked before anything changes.
    uint64_t buffers = 0;
    for (uint32_t i = 0; i < records; ++i) {
        const uint8_t* r = reader.read(kMixRecordSize);
        const int32_t mix_id = load<int32_t>(r + 16);
        const int32_t destination = load<int32_t>(r + 2340);
        const int32_t splitter = load<int32_t>(r + 2344);
        if (revision_ >= 7 && (mix_id < 0 || static_cast<uint32_t>(mix_id) >= n)) return kResultInvalidUpdate;
        if (revision_ < 7 && i >= n) return kResultInvalidUpdate;
        if (r[12] != 1) continue;
        const uint32_t count = load<uint32_t>(r + 8);
        if (count > kMaxMixBuffers) return kResultInvalidUpdate;
        buffers += count;
        if (mix_id != 0 && destination != kNoMix &&
            (destination < 0 || static_cast<uint32_t>(destination) >= n))
            return kResultInvalidUpdate;
        if (revision_ >= 2 && splitter != -1 &&
            (splitter < 0 || static_cast<size_t>(splitter) >= splitters.infos().size()))
            return kResultInvalidUpdate;
    }
    if (buffers > renderer_buffer_count) return kResultInvalidUpdate;
    // Back to the first record for the pass that applies them.
    reader.set_position(first);

    bool changed = false;
    for (uint32_t i = 0; i < records; ++i) {
        const uint8_t* r = reader.read(kMixRecordSize);
        // From revision 7 a section may list only some mixes, so a record is matched by the id it
        // carries; before that its position decides.
        MixInfo& mix = mixes_[revision_ >= 7 ? size_t(load<int32_t>(r + 16)) : i];
        if (r[12] != mix.in_use) {
            mix.in_use = r[12];
            changed = true;
            if (mix.in_use && mix.effect_order)
                std::fill(mix.effect_order, mix.effect_order + mix.effect_count, -1);
        }
        // A mix that is not in use keeps its old values and edges; the rest of its record is not
        // read.
        if (!mix.in_use) continue;
        mix.volume = load<float>(r);
        mix.sample_rate = load<uint32_t>(r + 4);
        mix.buffer_count = load<uint32_t>(r + 8);
        mix.mix_id = load<int32_t>(r + 16);
        mix.node_id = load<uint32_t>(r + 24);
        std::memcpy(mix.volumes, r + 36, sizeof mix.volumes);
        const int32_t destination = load<int32_t>(r + 2340);
        // Before revision 2 there are no splitters and no edge matrix, so the destination is
        // compared and stored directly.
        if (revision_ < 2) {
            changed |= destination != mix.destination_mix_id;
            mix.destination_mix_id = destination;
            mix.destination_splitter_id = -1;
        } else {
            changed |= connect(mix, destination, load<int32_t>(r + 2344), splitters);
        }
        // Rebuilt from nothing on each update, because effects can move between mixes without any
        // change in the mix record. Slot p receives the index of the effect whose processing order
        // is p; if two share an order, the later index wins.
        if (mix.effect_order) {
            std::fill(mix.effect_order, mix.effect_order + mix.effect_count, -1);
            for (size_t e = 0; e < effects.size(); ++e) {
                if (!effects[e] || effects[e]->mix_id != mix.mix_id) continue;
                const int32_t p = effects[e]->processing_order;
                if (p < 0 || static_cast<uint32_t>(p) >= mix.effect_count) break;
                mix.effect_order[p] = static_cast<int32_t>(e);
            }
        }
    }
    // Leaves the reader at the section's end whatever was read, so the next section starts in the
    // right place.
    reader.set_position(start + section_size);
    if (changed && !sort(revision_ >= 2 && splitters.active())) return kResultMixCycle;
    return 0;
}

void MixContext::update_distances() {
    const uint32_t n = static_cast<uint32_t>(mixes_.size());
    // Old distances must go first: the walk below takes any known distance as a result of this
    // run.
    for (MixInfo& m : mixes_)
        m.distance = kNoDistance;
    for (uint32_t i = 0; i < n; ++i) {
        sorted_[i] = static_cast<int32_t>(i);
        MixInfo& m = mixes_[i];
        // Unused mixes and the final mix keep kNoDistance.
        if (!m.in_use || m.mix_id == 0) continue;
        int32_t distance = kNoDistance;
        int32_t id = m.mix_id;
        uint32_t hops = 0;
        // Follows the destinations towards mix 0. With 1 feeding 0 and 2 feeding 1, mix 1 gets 0
        // at once; mix 2 steps to mix 1, finds its 0 and gets 1.
        while (true) {
            if (id == kNoMix || id < 0 || static_cast<uint32_t>(id) >= n) {
                distance = kNoDistance;
                break;
            }
            const MixInfo& at = mixes_[size_t(id)];
            if (at.distance != kNoDistance) {
                distance = at.distance + 1;
                break;
            }
            if (at.destination_mix_id == 0) {
                distance = static_cast<int32_t>(hops);
                break;
            }
            id = at.destination_mix_id;
            // No chain without a loop is longer than the number of mixes, so this bound ends the
            // walk when mixes feed each other in a circle.
            if (++hops >= n) {
                distance = static_cast<int32_t>(n);
                break;
            }
        }
        if (distance != kNoDistance && static_cast<uint32_t>(distance) > n) distance = kNoDistance;
        m.distance = distance;
    }
    // Farthest first. Compared as unsigned, kNoDistance is 0x80000000 and larger than any real
    // distance, so mixes without one come before the rest. The order among equal distances is not
    // fixed.
    std::sort(sorted_.begin(), sorted_.end(), [this](int32_t a, int32_t b) {
        return static_cast<uint32_t>(mixes_[size_t(a)].distance) >
               static_cast<uint32_t>(mixes_[size_t(b)].distance);
    });
}

// Depth-first search with its own stack instead of recursion. A mix is marked discovered when its
// edges are followed and finished when it comes back to the top, after everything it feeds.
bool MixContext::topological_sort() {
    const uint32_t n = static_cast<uint32_t>(mixes_.size());
    enum : uint8_t { kNew, kDiscovered, kFinished };
    std::vector<uint8_t> mark(n, kNew);
    std::vector<uint32_t> stack, result;
    for (uint32_t i = 0; i < n; ++i) {
        if (mark[i] != kNew) continue;
        stack.push_back(i);
        while (!stack.empty()) {
            const uint32_t t = stack.back();
            if (mark[t] == kNew) {
                mark[t] = kDiscovered;
                for (uint32_t j = 0; j < n; ++j) {
                    if (!edge(t, j)) continue;
                    // A discovered mix is still on the current path, so meeting it again closes a
                    // cycle. sorted_ has not been written yet and keeps its last order.
                    if (mark[j] == kDiscovered) return false;
                    if (mark[j] != kFinished) stack.push_back(j);
                }
            } else if (mark[t] == kDiscovered) {
                mark[t] = kFinished;
                result.push_back(t);
                stack.pop_back();
            } else {
                // A mix can be pushed more than once before its first visit; the leftover copies
                // are dropped here.
                stack.pop_back();
            }
        }
    }
    // Mixes finish after the ones they feed, so the reverse puts feeders first: with 2 feeding 1
    // and 1 feeding 0, they finish as 0, 1, 2 and sorted_ becomes 2, 1, 0.
    for (size_t i = 0; i < result.size(); ++i)
        sorted_[i] = static_cast<int32_t>(result[result.size() - 1 - i]);
    return true;
}

// Offsets follow the index order, not the sorted one: buffer counts 2, 6 and 4 give offsets 0, 2
// and 8.
void MixContext::assign_buffer_offsets() {
    uint32_t offset = 0;
    for (MixInfo& m : mixes_) {
        m.buffer_offset = offset;
        offset += m.buffer_count;
    }
}

bool MixContext::sort(bool topological) {
    if (topological) {
        if (!topological_sort()) return false;
    } else {
        update_distances();
    }
    assign_buffer_offsets();
    return true;
}

} // namespace zelk::audren
