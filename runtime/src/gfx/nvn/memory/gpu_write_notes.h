#pragma once
// The ring of the 1024 most recent GPU writes into guest memory, each with the serial of the
// submission that recorded it: the replay asks it whether a range may still change under a
// submission that has not finished. Also the replay's counter reads for conditional rendering
// and the cost of one time-stamp-counter read. Render thread only (tsc_read_cost: any thread).
#include <cstdint>
#include <unordered_map>

namespace zelk::nvn {

struct GpuWriteRing {
    struct Entry {
        uint64_t start = 0, end = 0, serial = 0;
    };
    Entry entries[1024];
    uint64_t head = 0;
    uint64_t count = 0;
    uint64_t evicted_serial = 0;

    void note(uint64_t start, uint64_t end, uint64_t serial);
    // No recorded write newer than `completed` overlaps [start, end).
    bool free_since(uint64_t start, uint64_t end, uint64_t completed) const;
    void reset() { head = count = evicted_serial = 0; }
};
GpuWriteRing& gpu_write_ring();

// The serial of the submission being recorded (0: none); the replay sets it per Frame.
void set_write_note_serial(uint64_t serial);
// Records a GPU write (kinds as mark_gpu_written) and returns mark_gpu_written's answer.
bool note_gpu_write(uint64_t address, uint64_t size, uint32_t kind);
bool gpu_write_free_since(uint64_t address, uint64_t size, uint64_t completed_serial);

// Counter values the report commands of the current submission produced (all ones: unknown).
std::unordered_map<uint64_t, uint64_t>& submission_counters();
bool read_counter_value(uint64_t address, uint64_t* out);
bool render_condition_passes(uint32_t mode, uint64_t address);
double tsc_read_cost();

// The replay's software primitive counters (its state; accounting is off until it turns it on).
struct PrimitiveAccounting {
    bool on = false;
    bool transform_feedback = false;
    uint32_t patch_control_points = 0;
    uint64_t generated = 0;
    uint64_t stream_out = 0;
};
PrimitiveAccounting& primitive_accounting();
// Primitives that n vertices make in an NVN draw topology (0 points .. 14 patches; patches use
// the current control-point count).
uint64_t primitives_of(uint32_t topology, uint64_t vertices, uint32_t patch_control_points);
void count_primitives(uint32_t topology, uint32_t vertex_count, uint32_t instance_count);

} // namespace zelk::nvn
