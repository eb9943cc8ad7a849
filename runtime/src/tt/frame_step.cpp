/*
 * Runs the harness's work at each frame boundary: it reads the game state, hashes and traces it,
 * then decides which pad the game gets. tt_source_boundary lets only the chosen frame source
 * through to tt_frame_step, which does the whole pass under the harness's recursive lock. The
 * order matters: a deterministic run moves the virtual clock before the state is read, and
 * velocity is filled in before hashing. Frame hashes and checkpoints go to the same trace, so two
 * runs can be compared frame by frame.
 */
#include "tt/frame_step.h"

#include "core/byte_order.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/run_mode.h"
#include "core/title_profile.h"
#include "guest/host_writes.h"
#include "guest/module_loader.h"
#include "kernel/process_svc.h"
#include "kernel/virtual_waits.h"
#include "platform/process_counters.h"
#include "platform/thread_info.h"
#include "platform/vmem.h"
#include "services/hid/hid_state.h"
#include "tt/held_inputs.h"
#include "tt/tt_harness.h"
#include "tt/tt_source.h"

#include <atomic>
#include <cstring>

namespace zelk::tt {
namespace {

constexpr uint64_t kPrime = 0x100000001b3ull;
constexpr uint64_t kBasis = 0xcbf29ce484222325ull;

// Folds the high bits down before multiplying, so the result still owes one fold; a chain of mix
// calls is closed with h ^= h >> 29.
uint64_t mix(uint64_t h, uint64_t v) {
    return ((h ^ (h >> 29)) ^ v) * kPrime;
}
// Folds after multiplying, so the result is complete. After a closed mix chain it carries on with
// the same sequence of operations.
uint64_t step(uint64_t h, uint64_t v) {
    h = (h ^ v) * kPrime;
    return h ^ (h >> 29);
}
// Hashes the exact bit pattern, without rounding: 0.0 and -0.0 count as different.
uint64_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
uint64_t bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}
// The casts through uint32_t keep a negative lo from spreading its sign into the upper half:
// pair(-1, 2) is 0x00000002ffffffff.
uint64_t pair(int32_t lo, int32_t hi) {
    return uint64_t(uint32_t(lo)) | (uint64_t(uint32_t(hi)) << 32);
}

std::atomic<ScriptHooks*>& hooks_slot() {
    static std::atomic<ScriptHooks*> slot{nullptr};
    return slot;
}

// Hashes [begin, end) piece by piece as the page record describes it; stops at the first
// address the record cannot answer for.
uint64_t hash_range(uint64_t h, uint64_t begin, uint64_t end, bool writable_only) {
    std::vector<uint8_t> buffer;
    for (uint64_t at = begin; at < end;) {
        platform::VmemRegion r;
        // An empty region has to stop the loop too, since it would not move the position forward.
        if (!platform::vmem_query(at, &r, end - at) || r.size == 0) break;
        uint64_t piece_end = std::min(end, r.base + r.size);
        bool readable =
            r.state == platform::PageState::committed && !r.guard && r.prot != platform::PageProt::none;
        bool writable =
            r.prot == platform::PageProt::read_write || r.prot == platform::PageProt::exec_read_write;
        // Skipped pieces add nothing to the hash. With writable_only, code and constant pages are
        // left out and only data that can change counts.
        if (readable && (!writable_only || writable)) {
            buffer.resize(piece_end - at);
            if (read_guest_bytes(at, buffer.data(), buffer.size())) {
                // The address goes in before the bytes, so the same content at another place, or
                // split into other pieces, hashes differently.
                h = step(h, at);
                size_t n = buffer.size(), i = 0;
                for (; i + 8 <= n; i += 8)
                    h = step(h, load_le64(buffer.data() + i));
                if (size_t tail = n - i) {
                    uint8_t w[8] = {};
                    std::memcpy(w, buffer.data() + i, tail);
                    // At most 7 bytes remain, so the top byte is free for their count: 01 02 03
                    // becomes 0x0300000000030201. Without it, trailing zero bytes would be lost in
                    // the padding.
                    h = step(h, load_le64(w) ^ (uint64_t(tail) << 56));
                }
            }
        }
        at = piece_end;
    }
    return h;
}

// Writes one JSON object per line and leaves out each group whose flag is unset. Nine significant
// digits are enough to restore a float exactly.
void write_trace_line(TtHarness& h, uint64_t f, uint64_t hash, const GameState& s, bool valid, double dt,
                      double mem) {
    if (!h.trace) return;
    char line[1024];
    size_t n = 0;
    auto put = [&](const char* fmt, auto... args) {
        if (n < sizeof line) {
            int w = std::snprintf(line + n, sizeof line - n, fmt, args...);
            // snprintf returns the length it wanted, not what it wrote, so n is clamped to keep
            // fwrite inside the buffer.
            if (w > 0) n = std::min(sizeof line - 1, n + size_t(w));
        }
    };
    put("{\"f\":%llu,\"h\":\"%016llx\"", (unsigned long long)f, (unsigned long long)hash);
    if (valid) {
        if (s.has_location)
            put(",\"world\":\"%s\",\"area\":\"%s\"", hex16(s.world).c_str(), hex16(s.area).c_str());
        if (s.has_player) {
            put(",\"pos\":[%.9g,%.9g,%.9g],\"vel\":[%.9g,%.9g,%.9g],\"yaw\":%.9g,\"state\":%u",
                double(s.pos[0]), double(s.pos[1]), double(s.pos[2]), double(s.vel[0]), double(s.vel[1]),
                double(s.vel[2]), double(s.yaw), s.state);
            if (s.phys) put(",\"phys\":1,\"spd\":%.9g", double(s.spd));
        }
        if (s.has_view)
            put(",\"pitch\":%.9g,\"cam\":%d,\"move\":%d,\"lock\":%d", double(s.pitch), s.cam, s.movement_mode,
                s.lock_on_mode);
        if (s.has_camera) put(",\"camyaw\":%.9g,\"campitch\":%.9g", double(s.camyaw), double(s.campitch));
        if (s.has_loadout) put(",\"weapon\":%d,\"equip\":%d,\"ammo\":%d", s.weapon, s.equipment_mode, s.ammo);
        if (s.has_hp) put(",\"hp\":%.9g", double(s.hp));
        if (s.has_igt) put(",\"igt\":%.9g", s.igt);
        if (s.has_tod) put(",\"tod\":%.6g", double(s.tod));
        if (s.has_prog) put(",\"prog\":%d", s.prog);
    }
    put(",\"t\":%llu,\"ms\":%.3f", (unsigned long long)kernel::guest_virtual_clock().load(), dt);
    if (mem > 0) put(",\"mem\":%.1f", mem);
    put("}\n");
    std::fwrite(line, 1, n, h.trace);
    // Flushes at frames 0, 64, 128 and so on, so that the file stays fairly current without a
    // flush per frame.
    if ((f & 63) == 0) std::fflush(h.trace);
}

} // namespace

std::string hex16(const uint8_t bytes[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i)
        out[2 * i] = digits[bytes[i] >> 4], out[2 * i + 1] = digits[bytes[i] & 15];
    return out;
}

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    size_t b = 0;
    while (b <= text.size()) {
        size_t e = text.find(',', b);
        if (e == std::string::npos) e = text.size();
        // Empty items are dropped: "a,,b," gives just a and b.
        if (e > b) out.push_back(text.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

// Keeps a copy, so the caller's struct may go away. Hooks without run_frame clear the slot, and
// tt_frame_step then runs as if there were no script.
void set_script_hooks(const ScriptHooks& hooks) {
    static ScriptHooks stored;
    stored = hooks;
    hooks_slot().store(hooks.run_frame ? &stored : nullptr);
}

bool read_guest_bytes(uint64_t address, void* out, uint64_t size) {
    // Tested before the size, so a low address fails even for an empty read.
    if (address < 0x10000) return false;
    if (size == 0) return true;
    mem::HostWriteScope scope(address, size); // the runtime's own access: watches let it through
    return platform::read_own_memory(address, out, size);
}

// Hashes the fixed fields whether or not their flags are set, and the flags as well, so an absent
// value differs from a present one that is equal. spd and the camera angles are traced but not
// hashed. Changing the order or the set of fields changes the hashes, and older recorded ones no
// longer match.
uint64_t hash_frame_state(uint64_t f, const GameState& s, bool valid) {
    uint64_t h = (f ^ kBasis) * kPrime;
    // Each flag has its own bit: valid with a player and hp gives 1 + 4 + 16 = 21.
    h = mix(h, uint64_t(valid) + 2u * s.has_location + 4u * s.has_player + 8u * s.has_igt + 16u * s.has_hp);
    for (int i = 0; i < 2; ++i)
        h = mix(h, load_le64(s.world + 8 * i));
    for (int i = 0; i < 2; ++i)
        h = mix(h, load_le64(s.area + 8 * i));
    for (int a = 0; a < 3; ++a)
        h = mix(mix(h, bits(s.pos[a])), bits(s.vel[a]));
    h = mix(mix(h, bits(s.yaw)), bits(s.hp));
    h = mix(mix(h, bits(s.igt)), s.state);
    h = mix(h, uint64_t(s.phys) + 2u * s.has_view + 4u * s.has_loadout);
    h = mix(h, bits(s.pitch));
    h = mix(h, pair(s.cam, s.movement_mode));
    h = mix(h, (uint64_t(uint32_t(s.weapon)) << 32) | uint32_t(s.lock_on_mode));
    h = mix(h, pair(s.equipment_mode, s.ammo));
    h ^= h >> 29;
    // These two enter only when present, so a game state without them hashes as if the fields did
    // not exist.
    if (s.has_tod) h = step(h, bits(s.tod));
    if (s.has_prog) h = step(h, uint32_t(s.prog));
    return hash_memory_regions(h);
}

uint64_t hash_memory_regions(uint64_t h) {
    for (const HashRegion& region : tt_harness().hash_regions) {
        if (!region.module.empty()) {
            const GuestImage* match = nullptr;
            for (const GuestImage* image : snapshot_images())
                if (image->name == region.module) match = image;
            if (!match) {
                // A module that isn't loaded leaves a fixed marker, so its absence shows in the
                // hash.
                h = step(h, 0xdead);
                continue;
            }
            h = hash_range(h, match->base, match->base + match->span, true);
        } else {
            h = hash_range(h, region.address, region.address + region.size, false);
        }
    }
    return h;
}

void add_checkpoint(const std::string& label) {
    TtHarness& h = tt_harness();
    std::lock_guard<std::recursive_mutex> lock(h.lock);
    uint64_t n = tt_frame();
    // The counter has already moved on when a frame's hash is stored, so n - 1 is the frame that
    // last_frame_hash belongs to; before the first frame it stays 0. The recursive lock lets
    // script code call this from inside a frame step.
    uint64_t frame = n ? n - 1 : 0, hash = h.last_frame_hash.load();
    h.checkpoints.push_back({label, frame, hash});
    if (h.trace) {
        std::fprintf(h.trace, "{\"f\":%llu,\"h\":\"%016llx\",\"label\":\"%s\"}\n", (unsigned long long)frame,
                     (unsigned long long)hash, json_escape(label).c_str());
    }
    log_message(LOG_INFO, "tt", "checkpoint '%s' at frame %llu hash %016llx", label.c_str(),
                (unsigned long long)frame, (unsigned long long)hash);
}

void tt_source_boundary(uint32_t source, GuestContext* ctx) {
    TtHarness& h = tt_harness();
    if (h.active && h.frame_source == source) tt_frame_step(ctx);
}

void tt_frame_step(GuestContext* ctx) {
    TtHarness& h = tt_harness();
    if (!h.active) return;
    std::lock_guard<std::recursive_mutex> lock(h.lock);
    if (h.ended) return;
    // Read before the tick, so f is this frame's own number.
    const uint64_t f = tt_frame();
    tt_tick_frame();
    h.frame_thread = platform::current_thread_id();

    if (h.deterministic) {
        std::atomic<uint64_t>& clock = kernel::guest_virtual_clock();
        uint64_t floor = h.clock_start + f * h.clock_step_ticks;
        // Only ever raises the clock. With start 0, step 100 and f = 3 the floor is 300: a clock
        // at 250 goes to 300, one at 320 stays. A failed exchange reloads now, so the loop also
        // ends when another thread has passed the floor.
        for (uint64_t now = clock.load(); now < floor && !clock.compare_exchange_weak(now, floor);) {
        }
        kernel::wake_due_virtual_waits();
    }

    install_tt_source();
    GameState s;
    probe_set_context(ctx);
    bool valid = probe_read_state(s);
    probe_set_context(nullptr);
    // Without phys, velocity is the position change times 60: 0.05 units in one frame gives 3
    // units per second. It needs a player in both frames, and must run before prev_state is
    // overwritten below.
    if (valid && !s.phys && h.prev_valid && h.prev_state.has_player && s.has_player)
        for (int a = 0; a < 3; ++a)
            s.vel[a] = (s.pos[a] - h.prev_state.pos[a]) * 60.0f;
    h.state = h.prev_state = s;
    h.state_valid = h.prev_valid = valid;

    uint64_t fh = hash_frame_state(f, s, valid);
    h.last_frame_hash = fh;
    // Chains the frame hashes in order, so one value stands for the whole run so far.
    h.state_hash = (fh ^ h.state_hash) * kPrime;
    h.state_hash ^= h.state_hash >> 29;

    // Host measurements would make two equal runs differ: a deterministic run writes the
    // virtual frame time and no memory figure.
    double dt, mem = 0;
    if (h.deterministic) {
        uint64_t rate = guest_tick_frequency();
        // For example, 320000 ticks at a rate of 19200000 per second give 16.667 ms.
        dt = rate ? double(h.clock_step_ticks) * 1000.0 / double(rate) : 0;
    } else {
        double t = double(now_ns() - h.start_ns) / 1e6;
        dt = t - h.last_step_ms;
        h.last_step_ms = t;
        // Samples memory at frame 0 and then every 30 frames; in between mem stays 0 and the trace
        // omits it.
        if (f == 0 || f - h.mem_frame >= 30) {
            h.mem_frame = f;
            uint64_t bytes = 0;
            if (platform::process_private_bytes(&bytes)) h.mem_mib = double(bytes) / 1048576.0;
            mem = h.mem_mib;
        }
    }
    write_trace_line(h, f, fh, s, valid, dt, mem);
    probe_frame_tick(f, s, valid);

    PadFrame live;
    if (!poll_wrapped_source(live)) live = h.fallback_pad;
    const ScriptHooks* script = h.has_script ? hooks_slot().load() : nullptr;
    // A replay takes precedence: while one is loaded, run_frame isn't called. It ends the run only
    // if replay_exit is set, the recording has an end frame and no script is configured.
    if (h.replay_loaded) {
        h.pad = recorded_pad_at(h.replay_rec, f);
        uint64_t end = h.replay_rec.end_frame;
        if (h.replay_exit && end > 0 && f >= end && !h.has_script) {
            end_run(0, "pass", "the input trace ended");
            return;
        }
    } else if (script) {
        // Runs before scripted_pad, so the pad reflects what the script decided for this frame.
        // The script may end the run, in which case no pad is published.
        script->run_frame(f, s, valid, ctx);
        if (h.ended) return;
        h.pad = script->scripted_pad();
    } else {
        h.pad = live;
    }
    bool driven = h.replay_loaded || script;
    if (h.recording) record_frame(h.recording_out, f, driven ? h.pad : live);
    publish_pad_override(h.pad, driven, script && h.merge_input);
    // One input pass per frame: frame f's pad reaches the game at frame f, whatever the timer does.
    if (h.deterministic) {
        set_frame_driven_input(true);
        // Must follow publish_pad_override, or the pass would miss this frame's pad.
        hid::run_hid_pass(hid::hid_state());
    }
    if ((h.pad.mouse_dx != 0 || h.pad.mouse_dy != 0) && h.pointer_injector && driven)
        h.pointer_injector(double(h.pad.mouse_dx), double(h.pad.mouse_dy));
    // f counts from 0, so a budget of 600 ends the run at f = 599; 0 means no limit.
    if (h.max_frames && f + 1 >= h.max_frames && !h.ended)
        end_run(1, "fail", "frame budget (max_frames) exhausted");
}

} // namespace zelk::tt
