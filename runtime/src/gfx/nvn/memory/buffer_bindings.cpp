// Buffer bindings of draws and dispatches.
#include "gfx/nvn/memory/buffer_bindings.h"
#include "platform/processor.h"

#include "core/config.h"
#include "gfx/nvn/memory/camera_jitter.h"
#include "gfx/nvn/memory/compute_shadows.h"
#include "gfx/nvn/memory/const_banks.h"
#include "gfx/nvn/memory/gpu_ranges.h"
#include "gfx/nvn/memory/gpu_write_notes.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/memory/pool_mirror.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/textures/staging_slice.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/vulkan/vk_device.h"

#include <algorithm>
#include <cstring>

namespace zelk::nvn {
namespace {

constexpr uint64_t kDummyRange = 65536;
constexpr uint64_t kSupportBytes = 1392;
constexpr uint64_t kCameraBytes = 4 * kCameraFloats; // 272
constexpr uint32_t kCompute = 5;
// Where each stage's shader reads the storage descriptors (16 bytes each) in constant buffer 0.
constexpr uint32_t kStorageDescriptorBase[6] = {272, 1296, 1040, 528, 784, 784};

GuardComputeOut g_guard = nullptr;
gfx::Buffer g_const0;
bool g_const0_made = false;

struct Settings {
    // Off by default under Wine: a CPU Vulkan device's threads there are the host's, and their
    // writes into guarded guest pages never reach the fault chain.
    bool lazy = get_bool("nvn", "compute_out_lazy", !platform::running_under_wine());
    bool cs_readonly = get_bool("nvn", "cs_ssbo_readonly", false);
    bool gfx_readonly = get_bool("nvn", "gfx_ssbo_readonly", true);
    int64_t storage_read_copy = get_int("nvn", "storage_read_copy", 2);
    bool camera_patch_cached = get_bool("nvn", "camera_patch_cached", true);
};
const Settings& settings() {
    static const Settings s;
    return s;
}

BoundBuffer dummy() {
    return {nvn::dummy_buffer(), 0, kDummyRange};
}

gfx::Buffer g_sink;
bool g_sink_made = false;

// What a binding the shader may write gets in place of the dummy: the shared dummy must keep
// its zeros and end vectors for every other reader, so the writes go to a buffer of their own.
BoundBuffer write_sink() {
    if (!g_sink_made) {
        g_sink_made = true; // a failed creation is not tried again
        gfx::Device* d = gpu_device();
        if (d && gfx::alloc_buffer(*d, kDummyRange,
                                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                                   gfx::BUFFER_DEVICE_LOCAL, g_sink, "nvn write sink") != 0) {
            if (g_sink.buffer) gfx::free_buffer(*d, g_sink);
            g_sink = {};
        }
    }
    return g_sink.buffer ? BoundBuffer{g_sink.buffer, 0, kDummyRange} : dummy();
}

uint64_t uniform_alignment() {
    const gfx::Device* d = gpu_device();
    return d ? d->properties.limits.minUniformBufferOffsetAlignment : 0;
}

// The submission's serial for the write ring (0 outside a submission: nothing is recorded).
void note_storage_write(Frame* frame, uint64_t address, uint64_t range) {
    if (range && frame && frame->serial) gpu_write_ring().note(address, address + range, frame->serial);
    if (mark_gpu_written(address, range, 0)) request_draw_barrier();
}

// A copy of `bytes` guest bytes in the submission's staging, bound in place of the guest range.
BoundBuffer staged(Frame* frame, uint64_t address, uint64_t bytes, uint64_t align) {
    if (!frame) return dummy();
    const StagingSlice s = alloc_staging_slice(*frame, bytes, std::max<uint64_t>(256, align));
    if (!s.buffer) return dummy();
    std::memcpy(s.mapped, reinterpret_cast<const void*>(address), bytes); // guest addresses are host pointers
    return {s.buffer, s.offset, bytes};
}

// The jitter of a temporal upscaling mode (2 FSR 3, 3 DLSS, 4 XeSS, 6 DLAA) while it is active.
JitterFrame temporal_jitter() {
    const int32_t mode = gfx::current_upscale_mode();
    if (mode != 2 && mode != 3 && mode != 4 && mode != 6) return {};
    const CameraJitterHooks& hooks = camera_jitter_hooks();
    return hooks.frame && hooks.add ? hooks.frame() : JitterFrame{};
}

// A vertex camera block with the frame's jitter added, from a staging copy of its bytes.
BoundBuffer jittered(Frame* frame, uint64_t address, uint64_t r, uint64_t align, const JitterFrame& j) {
    if (!frame) return dummy();
    const StagingSlice s = alloc_staging_slice(*frame, r, std::max<uint64_t>(256, align));
    if (!s.buffer) return dummy();
    auto* out = static_cast<uint8_t*>(s.mapped);
    const auto* guest = reinterpret_cast<const uint8_t*>(address); // guest addresses are host pointers
    if (settings().camera_patch_cached) {
        // The camera words go through a local block, so the upload is written once, in order.
        float block[kCameraFloats] = {};
        const uint64_t head = std::min<uint64_t>(r, kCameraBytes);
        std::memcpy(block, guest, head);
        camera_jitter_hooks().add(block, kCameraFloats, j.width, j.height, j.frame);
        std::memcpy(out, block, head);
        if (r > head) std::memcpy(out + head, guest + head, r - head);
    } else {
        std::memcpy(out, guest, r);
        camera_jitter_hooks().add(reinterpret_cast<float*>(out), r / 4, j.width, j.height, j.frame);
    }
    return {s.buffer, s.offset, r};
}

BoundBuffer uniform_slot(Frame* frame, const BoundBuffers& bound, const BufferBindingRecord& rec) {
    if (rec.slot < 0 || rec.slot > 15 || rec.stage > 5) return dummy();
    const SlotRange slot = bound.uniform[rec.stage][rec.slot];
    if (!slot.address) return dummy();
    const uint64_t align = uniform_alignment();
    const bool aligned = align && slot.address % align == 0;
    if (rec.stage == kCompute || !settings().lazy) guard_compute_out(slot.address, slot.size, aligned, 4);
    const nvn::BufRef ref = mirror_buffer_at(slot.address, slot.size, kBindUniform);
    if (!ref.covers) return dummy();
    const uint64_t r = std::min({slot.size ? slot.size : kDummyRange, ref.reachable, kDummyRange});
    if (rec.stage == 0 && rec.slot == 0 && slot.size >= kCameraBytes) {
        if (const JitterFrame j = temporal_jitter(); j.active)
            return jittered(frame, slot.address, r, align, j);
    }
    if (aligned || !align) return {ref.buffer, ref.offset, r};
    // Never more than the chunk reaches, also for a size-0 binding.
    return staged(frame, slot.address, r, align);
}

BoundBuffer uniform_as_storage(const BoundBuffers& bound, const BufferBindingRecord& rec) {
    if (rec.slot < 0 || rec.slot > 15 || rec.stage > 5) return dummy();
    const SlotRange slot = bound.uniform[rec.stage][rec.slot];
    if (!slot.address) return dummy();
    nvn::BufRef ref = nvn::buffer_at(slot.address, slot.size);
    const uint64_t range = slot.size && ref.reachable >= slot.size ? slot.size : ref.reachable;
    if (range && overlaps_gpu_pools(slot.address, range)) {
        guard_compute_out(slot.address, range, false, 3);
        ref = nvn::buffer_at(slot.address, range);
    }
    return {ref.buffer, ref.offset, range};
}

BoundBuffer storage_slot(Frame* frame, const BoundBuffers& bound, const BufferBindingRecord& rec) {
    const uint32_t slot_index = storage_slot_of(rec);
    if (slot_index > 15 || rec.stage > 5) return dummy();
    const SlotRange slot = bound.storage[rec.stage][slot_index];
    if (!slot.address) return dummy();
    const nvn::BufRef ref = nvn::buffer_at(slot.address, slot.size);
    const uint64_t range = slot.size && ref.reachable >= slot.size ? slot.size : ref.reachable;
    const Settings& set = settings();
    const bool compute_ro = set.cs_readonly && rec.stage == kCompute && !rec.written;
    const bool graphics_ro = set.gfx_readonly && rec.stage != kCompute && !rec.written;
    // Held compute output would be bound from its mirror chunk here; without a mirror the pool
    // buffer is the one place it lives, so the pool answer stands.
    if (bound.shadows_active && shadows_active() && ref.covers) {
        const nvn::BufRef shadow = shadow_of(slot.address, range, ref, !compute_ro, rec.shadow_always);
        return {shadow.buffer, shadow.offset, range};
    }
    // The read copy never serves a written binding: the shader's writes would land in the copy
    // and never reach the pool.
    if (rec.stage != kCompute && ref.covers) {
        count_storage_bind(slot.address, range, rec.stage == 0);
        const int64_t allow = set.storage_read_copy;
        if (!rec.written && (allow >= 2 || (allow == 1 && rec.stage == 0))) {
            const nvn::BufRef copy = mirror_buffer_at(slot.address, range, kBindStorage);
            if (copy.covers && copy.buffer != ref.buffer)
                return {copy.buffer, copy.offset, std::min(range, copy.reachable)};
        }
    }
    if (ref.covers && !compute_ro && !graphics_ro) note_storage_write(frame, slot.address, range);
    if (ref.buffer == nvn::dummy_buffer() && !compute_ro && !graphics_ro) return write_sink();
    return {ref.buffer, ref.offset, range};
}

BoundBuffer push_slot(Frame* frame, BoundBuffers& bound, const BufferBindingRecord& rec) {
    if (rec.slot < 0 || rec.slot > 7) return dummy();
    Upload& up = bound.push_upload[rec.slot];
    if (!up.buffer) {
        if (!frame) return dummy();
        const uint64_t align = std::max<uint64_t>(256, uniform_alignment());
        const StagingSlice s = alloc_staging_slice(*frame, 256, align);
        if (!s.buffer) return dummy();
        std::memcpy(s.mapped, bound.push[rec.slot], 256);
        up = {s.buffer, s.offset, 256};
    }
    return {up.buffer, up.offset, 256};
}

} // namespace

uint32_t storage_slot_of(const BufferBindingRecord& rec) {
    if (rec.slot >= 0) return static_cast<uint32_t>(rec.slot);
    if (rec.stage > 5 || rec.cb_offset < static_cast<int32_t>(kStorageDescriptorBase[rec.stage])) return 0;
    return (static_cast<uint32_t>(rec.cb_offset) - kStorageDescriptorBase[rec.stage]) / 16;
}

bool compute_out_lazy_on() {
    return settings().lazy;
}

void set_guard_compute_out(GuardComputeOut fn) {
    g_guard = fn;
}

void guard_compute_out(uint64_t address, uint64_t size, bool mirror_ok, uint32_t reason) {
    if (g_guard && address) g_guard(address, size ? size : kDummyRange, mirror_ok, reason);
}

VkBuffer const0_buffer() {
    if (!g_const0_made) {
        g_const0_made = true; // a failed creation is not tried again
        gfx::Device* d = gpu_device();
        if (d &&
            gfx::alloc_buffer(*d, kDummyRange,
                              VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                              gfx::BUFFER_READBACK, g_const0, "nvn c0") == 0 &&
            g_const0.mapped) {
            auto* bytes = static_cast<uint8_t*>(g_const0.mapped);
            std::memset(bytes, 0, kDummyRange);
            const float scale = 64.0f;
            std::memcpy(bytes + 1552, &scale, 4);
            gfx::flush_buffer(*d, g_const0);
        } else if (d && g_const0.buffer) {
            gfx::free_buffer(*d, g_const0);
            g_const0 = {};
        }
    }
    return g_const0.buffer;
}

void release_const0_buffer() {
    gfx::Device* d = gpu_device();
    for (gfx::Buffer* b : {&g_const0, &g_sink}) {
        if (b->buffer && d) gfx::free_buffer(*d, *b);
        *b = {};
    }
    g_const0_made = false;
    g_sink_made = false;
}

BoundBuffer bind_buffer(Frame* frame, BoundBuffers& bound, const BufferBindingRecord& rec, bool) {
    switch (rec.source) {
    case kSrcSupport:
        return bound.support.buffer ? BoundBuffer{bound.support.buffer, bound.support.offset, kSupportBytes}
                                    : dummy();
    case kSrcConst0:
        if (rec.stage == kCompute && bound.dispatch_const0.buffer)
            return {bound.dispatch_const0.buffer, bound.dispatch_const0.offset, bound.dispatch_const0.size};
        if (VkBuffer c0 = const0_buffer()) return {c0, 0, kDummyRange};
        return dummy();
    case kSrcEmbedded:
        if (const ConstBank bank = const_bank_buffer(rec.bank_source, rec.bank_bytes, rec.bank_size);
            bank.buffer)
            return {bank.buffer, 0, bank.size};
        return dummy();
    case kSrcUniformSlot:
        return uniform_slot(frame, bound, rec);
    case kSrcStorageSlot:
        return storage_slot(frame, bound, rec);
    case kSrcUniformAsStorage:
        return uniform_as_storage(bound, rec);
    case kSrcPushSlot:
        return push_slot(frame, bound, rec);
    default:
        note_unimplemented("shader buffer binding of an unknown NVN source");
        return dummy();
    }
}

} // namespace zelk::nvn
