#pragma once
// Compute output on its way back to the CPU and to later GPU readers. Rows of the held-output
// list (gpu_ranges.h) are copied back into the replay's command buffer before a GPU reader
// (the guards), at the end of a submission, or deferred: their pool pages are made
// inaccessible through the write watch and the first CPU access faults into out_fetch, which
// waits for the writing submission and copies the range back.
#include <cstdint>

namespace zelk::mem::ww {
struct WatchRegion;
}
namespace zelk::nvn {

struct PoolGpu;
struct Frame;

// Why a copy-back ran (the index of its counters).
enum CopyBackReason : uint32_t {
    kCbReader = 0,
    kCbSubmitEnd,
    kCbCopiesOff,
    kCbDispatch,
    kCbDrawVertex,
    kCbDrawStorage,
    kCbIndirect,
    kCbBufferWrite,
    kCbBufferRead,
    kCbTexture,
    kCbEvent,
    kCbOther,
    kCbReasons
};

// Installs the guard and the fault path (idempotent; the back end calls it at bring-up).
void install_compute_out();

// Before a GPU reader of [address, + size) in the replay (render thread). size 0: 64 KiB.
void guard_compute_out_replay(uint64_t address, uint64_t size, bool skip_if_mirror, uint32_t reason);
// The same without the 64 KiB default and the mirror test; nothing for size 0.
void guard_compute_out_range(uint64_t address, uint64_t size, uint32_t reason);
// Copies back every pending row into the replay's command buffer.
void flush_compute_out(uint32_t reason);

class Texture;
// Before a texture's guest memory is read for an upload (render thread): with lazy output, when
// the texture is CPU-written and its storage overlaps held output, output of earlier submissions
// is fetched for the CPU's read and the rest copied back ahead of the GPU's; otherwise every
// pending row is copied back.
void copy_back_for_texture(Texture* texture);

// The end of a submission's recording: each row the submission wrote is copied now or, for a
// pool whose pages can be armed, deferred to the CPU's first touch.
void compute_out_submit_end(Frame& frame);

// Makes the host copy of [address, + size) current, waiting for the writing submission.
// cpu_touch: a page fault (true) or an invalidate (false).
void out_fetch(uint64_t address, uint64_t size, bool cpu_touch);
// The invalidate entry: out_fetch(address, size, false) while rows are held. Runtime code that
// reads pool memory while it holds its own locks calls this first, so that it never faults.
void out_fetch_range(uint64_t address, uint64_t size);
// True when the serial completed (0 and no back end count as done); asks for the batch that
// holds it otherwise.
bool serial_done(uint64_t serial);
bool compute_out_fault_eager_on();
// Makes pages of a region inaccessible so the next CPU access faults into out_fetch.
bool arm_compute_out_pages(mem::ww::WatchRegion* region, uint64_t first, uint64_t count);

// A pool's GPU side goes: the rows in its GPU range leave the list and its plan's own watch
// region ends (freed once no fault handler holds it; its pages become readable and writable).
void release_pool_compute_out(nvn::PoolGpu* plan, uint64_t gpu_address, uint64_t size);
// Back-end tear-down: every row and region.
void release_all_compute_out();

struct CopyBackCounters {
    uint64_t submit_end_bytes = 0, other_bytes = 0, other_count = 0;
    uint64_t reason_bytes[kCbReasons] = {}, reason_count[kCbReasons] = {};
    uint64_t touch_bytes = 0, touch_count = 0, invalidate_bytes = 0, invalidate_count = 0;
    uint64_t touch_us = 0, touch_us_max = 0, flushes = 0;
    uint64_t deferred = 0, eager = 0, arm_failed = 0, waits_5s = 0;
    uint64_t cpu_read_copies = 0; // rows sent back at once because the CPU reads their pages
};
CopyBackCounters copy_back_counters();

// The 10-second report of copy-backs by path and reason and of the output still held (the
// submission start calls it; the first call only starts the interval). True when it logged.
bool compute_out_report();
// The report's clock in steady nanoseconds (tests install their own; null: the steady clock).
void set_compute_out_report_clock(uint64_t (*now)());

} // namespace zelk::nvn
