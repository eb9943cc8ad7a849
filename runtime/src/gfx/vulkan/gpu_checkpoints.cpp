// GPU checkpoints: the ring of descriptions, the mode chosen once, the marker buffer of the AMD
// mechanism, the wrappers of the "all" mode and the device-lost section built from them.
#include "gfx/vulkan/gpu_checkpoints.h"

#include <algorithm>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "diag/text_append.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_failure.h"

namespace zelk::gfx {
namespace {

using diag::append_piece;
constexpr size_t kPiece = 1024;
// Slots in the ring of recent submissions. Submission 17 takes slot 1 again, so
// describe_submissions can look back over sixteen at most.
constexpr uint32_t kSubmissions = 16;

// One noted vkQueueSubmit2 call. number is 0 while the slot is being rewritten, and counter is the
// marker count at the moment of the submission, which makes it the last marker that submission can
// hold.
struct Submission {
    std::atomic<uint64_t> number{0};
    std::atomic<uint64_t> counter{0};
};

// The ring, the device and the marker buffer are set up inside the one call_once of
// gpu_checkpoints_enabled, before mode leaves off. gpu_checkpoint and describe_checkpoint load
// mode with acquire first, and that order is what lets them use the ring without a lock.
struct State {
    std::atomic<int> decided{0}; // 0 undecided, 1 decided
    std::atomic<CheckpointMode> mode{CheckpointMode::off};
    bool all = false;
    // The last marker number handed out. Numbers start at 1, so 0 means that no marker has been
    // recorded.
    std::atomic<uint64_t> counter{0};
    // Allocated when a mechanism is chosen and null while checkpoints are off, which is why
    // checkpoint_entry tests it.
    CheckpointEntry* ring = nullptr;
    Device* device = nullptr;
    // The marker commands as they were before any wrapper went on top: the wrappers of the "all"
    // mode may run on the recording worker, which must not record into the worker's queue again.
    PFN_vkCmdSetCheckpointNV set_checkpoint = nullptr;
    PFN_vkCmdWriteBufferMarkerAMD write_marker = nullptr;
    VkBuffer marker_buffer = VK_NULL_HANDLE;
    VkDeviceMemory marker_memory = VK_NULL_HANDLE;
    // The mapped marker buffer: word 0 is written at the top of the pipe, word 1 at the bottom. It
    // is volatile because the GPU changes it behind the compiler's back.
    volatile uint32_t* marker_words = nullptr;
    std::atomic<uint64_t (*)()> present_source{nullptr};
    Submission submissions[kSubmissions];
    std::atomic<uint64_t> submission_count{0};
} g;

VkEntryPoints& vk() {
    return vk_entry_points;
}

// Cuts names at 19 characters so that the terminator fits. A null name is stored as "-", which
// describe_marker later takes to mean that there is no geometry shader.
void copy_name(char (&dst)[20], const char* src) {
    if (!src) src = "-";
    const size_t n = std::min<size_t>(strlen(src), 19);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// The source set by the back end wins; without one the number comes from presented_frames().
uint64_t present_now() {
    auto fn = g.present_source.load(std::memory_order_relaxed);
    return fn ? fn() : presented_frames();
}

// Fills the next entry and returns its number.
uint64_t record_entry(uint8_t kind, const char* a, const char* b, const char* c) {
    // fetch_add returns the old value, so the first marker is number 1. With 65536 slots, marker
    // 65537 lands in slot 1 and replaces marker 1.
    const uint64_t n = g.counter.fetch_add(1, std::memory_order_acq_rel) + 1;
    CheckpointEntry& e = g.ring[n % kCheckpointRing];
    // Zero marks the slot as being rewritten: a reader that looks for a certain number then finds
    // a mismatch and reports the marker as no longer recorded.
    e.sequence.store(0, std::memory_order_relaxed);
    e.present = present_now();
    e.kind = kind;
    copy_name(e.names[0], a);
    copy_name(e.names[1], b);
    copy_name(e.names[2], c);
    // The slot may still carry the details of the marker it held before, so they are cleared here.
    // describe_checkpoint may fill them in afterwards.
    e.detail[0] = 0;
    memset(e.numbers, 0, sizeof e.numbers);
    e.address = 0;
    e.word_count = 0;
    // The release store publishes the fields written above to a reader that loads this number with
    // acquire.
    e.sequence.store(n, std::memory_order_release);
    return n;
}

// The marker commands are passed in because the callers need different ones: the wrappers pass the
// pointers kept at start, gpu_checkpoint passes the live table's.
void mark(VkCommandBuffer cmd, uint64_t n, PFN_vkCmdSetCheckpointNV set_checkpoint,
          PFN_vkCmdWriteBufferMarkerAMD write_marker) {
    if (g.mode.load(std::memory_order_relaxed) == CheckpointMode::nv_checkpoints) {
        // The number itself travels as the pointer value and is not dereferenced.
        // describe_checkpoint_form casts it back when the driver returns it.
        if (set_checkpoint) set_checkpoint(cmd, reinterpret_cast<const void*>(static_cast<uintptr_t>(n)));
        return;
    }
    if (!write_marker) return;
    // The buffer holds 32-bit words, so only the low half of the number is written and widen()
    // restores the rest. Number 4294967296 would be cut to 0 and is written as 1 instead.
    const uint32_t m = std::max<uint32_t>(static_cast<uint32_t>(n), 1u); // 0 would read as "no marker"
    // The first write lands when the GPU reaches this point in the command stream, the second once
    // the work before it has finished. Offsets 0 and 4 are marker_words[0] and [1], so they must
    // change together with describe_marker_form.
    write_marker(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, g.marker_buffer, 0, m);
    write_marker(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, g.marker_buffer, 4, m);
}

// --- The wrappers of the "all" mode ---

struct Wrapped {
    const char* entry;
    const char* name;
    PFN_vkVoidFunction* live;
    PFN_vkVoidFunction* saved;
    PFN_vkVoidFunction wrapper;
};

// Each table member gets its own instantiation, and with it its own saved pointer and name. That
// lets call() have the exact Vulkan signature, which leaves no room for a context argument.
template <auto M, class Fn> struct Wrapper;
template <auto M, class... A> struct Wrapper<M, void(VKAPI_PTR*)(VkCommandBuffer, A...)> {
    using Fn = void(VKAPI_PTR*)(VkCommandBuffer, A...);
    // Filled by wrap_one through the saved address in the Wrapped record, before the wrapper is
    // put in the table.
    static inline Fn saved = nullptr;
    static inline const char* name = "";
    // The marker goes in ahead of the command, so a command on which the GPU hangs shows up as
    // reached but not finished.
    static void VKAPI_CALL call(VkCommandBuffer cmd, A... args) {
        if (g.mode.load(std::memory_order_relaxed) != CheckpointMode::off)
            mark(cmd, record_entry(kCheckpointCommand, name, nullptr, nullptr), g.set_checkpoint,
                 g.write_marker);
        saved(cmd, args...);
    }
};

// Erases the signature to PFN_vkVoidFunction so that one list and one loop can handle commands
// with different parameters. The call itself still goes through the typed saved pointer.
template <auto M> Wrapped wrapped(const char* entry, const char* name) {
    using W = Wrapper<M, std::remove_reference_t<decltype(vk_entry_points.*M)>>;
    W::name = name;
    return {entry, name, reinterpret_cast<PFN_vkVoidFunction*>(&(vk_entry_points.*M)),
            reinterpret_cast<PFN_vkVoidFunction*>(&W::saved), reinterpret_cast<PFN_vkVoidFunction>(&W::call)};
}

PFN_vkQueueSubmit2 g_saved_submit2 = nullptr;

// Notes how many markers existed when the work was handed over. If submission 3 noted 40 and
// submission 4 notes 55, the report gives markers 41..55 to submission 4.
VkResult VKAPI_CALL wrapped_submit2(VkQueue queue, uint32_t count, const VkSubmitInfo2* infos,
                                    VkFence fence) {
    const uint64_t n = g.submission_count.fetch_add(1, std::memory_order_acq_rel) + 1;
    Submission& s = g.submissions[n % kSubmissions];
    // Same protocol as the checkpoint ring: number goes to 0, the counter is written, and the
    // release store of the new number makes the slot valid.
    s.number.store(0, std::memory_order_relaxed);
    s.counter.store(g.counter.load(std::memory_order_acquire), std::memory_order_relaxed);
    s.number.store(n, std::memory_order_release);
    return g_saved_submit2(queue, count, infos, fence);
}

// Uses the member's own name twice, as text and as a pointer to member, so the two cannot drift
// apart.
#define W(entry, name) wrapped<&VkEntryPoints::entry>(#entry, name)
// Built at the first call and kept. Draws and dispatches are not listed, because they carry kinds
// of their own and the wrappers record kCheckpointCommand.
const std::vector<Wrapped>& wrapped_commands() {
    static const std::vector<Wrapped> list = {
        W(vkCmdCopyBuffer, "CopyBuffer"),
        W(vkCmdCopyImage, "CopyImage"),
        W(vkCmdBlitImage, "BlitImage"),
        W(vkCmdCopyBufferToImage, "CopyBufferToImage"),
        W(vkCmdCopyImageToBuffer, "CopyImageToBuffer"),
        W(vkCmdCopyBufferToImage2, "CopyBufferToImage2"),
        W(vkCmdCopyImageToBuffer2, "CopyImageToBuffer2"),
        W(vkCmdClearColorImage, "ClearColorImage"),
        W(vkCmdClearDepthStencilImage, "ClearDepthStencilImage"),
        W(vkCmdClearAttachments, "ClearAttachments"),
        W(vkCmdFillBuffer, "FillBuffer"),
        W(vkCmdUpdateBuffer, "UpdateBuffer"),
        W(vkCmdResolveImage, "ResolveImage"),
        W(vkCmdPipelineBarrier, "PipelineBarrier"),
        W(vkCmdPipelineBarrier2, "PipelineBarrier2"),
        W(vkCmdResetQueryPool, "ResetQueryPool"),
        W(vkCmdBeginRendering, "BeginRendering"),
        W(vkCmdCopyQueryPoolResults, "CopyQueryPoolResults"),
        W(vkCmdBeginQuery, "BeginQuery"),
        W(vkCmdEndQuery, "EndQuery"),
    };
    return list;
}
#undef W

void wrap_one(PFN_vkVoidFunction* live, PFN_vkVoidFunction* saved, PFN_vkVoidFunction wrapper) {
    // Wrapping twice would store the wrapper as its own saved pointer and make it call itself
    // without end. After a table reload the live pointer is the driver's again, so this test
    // passes and saved is refreshed.
    if (!*live || *live == wrapper) return; // not loaded, or already wrapped
    *saved = *live;
    *live = wrapper;
}

// Finds a type the CPU can read without an invalidate call, since after a device loss the words
// are simply read through the mapping. allowed has one bit per memory type; UINT32_MAX means that
// none fits.
uint32_t pick_marker_memory(const Device& d, uint32_t allowed) {
    VkPhysicalDeviceMemoryProperties props{};
    vk().vkGetPhysicalDeviceMemoryProperties(d.physical_device, &props);
    const VkMemoryPropertyFlags want =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // The first pass looks for memory outside the device's local heap; the second takes a
    // device-local type too if nothing else qualified.
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
            const VkMemoryPropertyFlags f = props.memoryTypes[i].propertyFlags;
            if (!(allowed & (1u << i)) || (f & want) != want) continue;
            if (pass == 0 && (f & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) continue;
            return i;
        }
    return UINT32_MAX;
}

// The marker word widened to a checkpoint number near the counter.
uint64_t widen(uint32_t word, uint64_t counter) {
    // 0 is the cleared state of the word and stays "no marker".
    if (!word) return 0;
    uint64_t v = (counter & ~0xFFFFFFFFull) | word;
    // The word may come from before the counter's low half wrapped. With the counter at
    // 0x100000005 and the word 0xFFFFFFF0, the joined value 0x1FFFFFFF0 lies beyond the counter,
    // so 2^32 comes off and 0xFFFFFFF0 remains. The second test prevents an underflow while the
    // high half is still 0.
    if (v > counter && (counter >> 32) != 0) v -= 1ull << 32;
    return v;
}

void describe_submissions(std::string& text) {
    // The vkQueueSubmit2 wrapper is installed in the "all" mode only, so in the other modes there
    // is nothing to list.
    if (!g.all) return;
    const uint64_t count = g.submission_count.load(std::memory_order_acquire);
    if (count == 0) {
        text += "    no vkQueueSubmit2 was made before the loss\n";
        return;
    }
    append_piece(text, kPiece,
                 "    submissions (vkQueueSubmit2, %llu in all), the last ones, oldest first:\n",
                 static_cast<unsigned long long>(count));
    // Gives the marker count noted at submission s, or false when the slot is being written or
    // belongs to another submission by now. Number 0 stands for the time before the first
    // submission and has count 0.
    auto counter_of = [](uint64_t s, uint64_t& out) {
        if (s == 0) {
            out = 0;
            return true;
        }
        const Submission& e = g.submissions[s % kSubmissions];
        if (e.number.load(std::memory_order_acquire) != s) return false;
        out = e.counter.load(std::memory_order_relaxed);
        return true;
    };
    // After 20 submissions the walk runs from 5 to 20, which is as many as there are slots.
    for (uint64_t s = count > 15 ? count - 15 : 1; s <= count; ++s) {
        uint64_t c = 0, p = 0;
        if (!counter_of(s, c)) continue;
        if (!counter_of(s - 1, p)) p = 0;
        // The markers of s are those after the previous count up to its own. Equal counts mean
        // that nothing was marked between the two submissions.
        if (p < c)
            append_piece(text, kPiece, "      #%llu: markers %llu..%llu\n",
                         static_cast<unsigned long long>(s), static_cast<unsigned long long>(p + 1),
                         static_cast<unsigned long long>(c));
        else
            append_piece(text, kPiece, "      #%llu: no marked command\n",
                         static_cast<unsigned long long>(s));
    }
}

// Both ends are included. Markers whose slot was taken over still get a line, worded by
// describe_marker as no longer recorded.
void describe_range(std::string& text, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i <= to; ++i) {
        text += "      ";
        describe_marker(text, i);
        text += "\n";
    }
}

void describe_marker_form(std::string& text) {
    text += "  GPU markers ([gfx] gpu_checkpoints, VK_AMD_buffer_marker):\n";
    const uint64_t counter = g.counter.load(std::memory_order_acquire);
    // The counter is read before the words and gives them their upper half, because the GPU wrote
    // 32 bits only.
    const uint64_t t = widen(g.marker_words[0], counter);
    const uint64_t b = widen(g.marker_words[1], counter);
    append_piece(text, kPiece,
                 "    markers recorded %llu; last reached (top of pipe) %llu; all work before marker %llu "
                 "finished (bottom of pipe)\n",
                 static_cast<unsigned long long>(counter), static_cast<unsigned long long>(t),
                 static_cast<unsigned long long>(b));
    if (t != 0) {
        text += "    last reached: ";
        describe_marker(text, t);
        text += "\n";
        // Starts at b itself: the bottom-of-pipe write proves the work before marker b, not the
        // command after it. At most 25 lines are shown: with t = 100, b = 90 gives 90..100 and b =
        // 10 gives 76..100.
        const uint64_t from = std::max<uint64_t>({b, t > 24 ? t - 24 : 0, 1});
        if (t >= from) {
            text += "    in flight (reached, not known finished), oldest first:\n";
            describe_range(text, from, t);
        }
    } else if (g.all) {
        text += "    the GPU reached no marker: it failed before the first command marked (copies, clears, "
                "barriers, draws, dispatches)\n";
    } else {
        text += "    the GPU reached no marker: it failed before the first draw or dispatch\n";
    }
    describe_submissions(text);
}

void describe_checkpoint_form(std::string& text) {
    text += "  GPU checkpoints ([gfx] gpu_checkpoints):\n";
    auto get = vk().vkGetQueueCheckpointDataNV;
    uint32_t count = 0;
    // With a null array the driver only fills in the count. If the function or the queue is
    // missing, count stays 0 and the report says that there are none.
    if (get && g.device && g.device->queue) get(g.device->queue, &count, nullptr);
    if (count == 0) {
        text += "    the driver reports none\n";
    } else {
        // Vulkan requires sType to be set in every element before the second call fills them.
        std::vector<VkCheckpointDataNV> records(count,
                                                {VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV, nullptr, {}, nullptr});
        get(g.device->queue, &count, records.data());
        // The second call writes back how many records it really filled, which may be fewer.
        records.resize(count);
        // The driver may return several records, so the highest number per stage is kept. Records
        // of any other stage are printed but move neither bound.
        uint64_t finished = 0, started = 0;
        for (const VkCheckpointDataNV& r : records) {
            const uint64_t n = reinterpret_cast<uintptr_t>(r.pCheckpointMarker);
            const char* stage = "stage";
            if (r.stage == VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT) {
                stage = "top of pipe (started)";
                started = std::max(started, n);
            } else if (r.stage == VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT) {
                stage = "bottom of pipe (finished)";
                finished = std::max(finished, n);
            }
            append_piece(text, kPiece, "    %s: ", stage);
            describe_marker(text, n);
            text += "\n";
        }
        if (finished < started) {
            text += "    in flight (started, not finished):\n";
            // With started = 100, finished = 97 lists 98..100; finished = 10 is cut to the last 25
            // and lists 76..100.
            describe_range(text, std::max<uint64_t>({finished + 1, started > 24 ? started - 24 : 0, 1}),
                           started);
        }
    }
    describe_submissions(text);
}

// Adapts describe_gpu_checkpoints to the signature of the device-lost hook; the integer is not
// used.
void device_lost_section(std::string& text, int) {
    describe_gpu_checkpoints(text);
}

} // namespace

bool gpu_checkpoints_enabled(Device* device) {
    static std::once_flag once;
    // The fast path once the choice is made. The acquire pairs with the release store of decided
    // at the end of the lambda.
    if (g.decided.load(std::memory_order_acquire)) return g.mode.load() != CheckpointMode::off;
    // A call without a device before the choice answers false and leaves it open, so the once_flag
    // is not used up before the bring-up call.
    if (!device) return false;
    std::call_once(once, [device] {
        // Lower-cased first, so "ALL" or "On" in the configuration work as well.
        const std::string v = to_lower_ascii(get_string("gfx", "gpu_checkpoints", "false"));
        g.all = v == "all";
        const bool wanted = g.all || v == "1" || v == "true" || v == "on" || v == "yes";
        g.device = device;
        const char* extra = g.all ? " and every copy, clear, barrier and query reset" : "";
        if (!wanted) {
            // any other value: off without a message
        } else if (device->nv_checkpoints && vk().vkCmdSetCheckpointNV && vk().vkGetQueueCheckpointDataNV) {
            // Must come before the store to mode: a thread that sees the mode on goes straight to
            // the ring.
            g.ring = new CheckpointEntry[kCheckpointRing];
            g.set_checkpoint = vk().vkCmdSetCheckpointNV;
            g.mode.store(CheckpointMode::nv_checkpoints);
            log_message(LOG_INFO, "nvn.ckpt",
                        "GPU checkpoints on: a marker before every draw and dispatch%s, named in the "
                        "device-lost report ([gfx] gpu_checkpoints)",
                        extra);
        } else if (device->amd_buffer_markers && vk().vkCmdWriteBufferMarkerAMD &&
                   make_marker_buffer(*device)) {
            g.ring = new CheckpointEntry[kCheckpointRing];
            g.write_marker = vk().vkCmdWriteBufferMarkerAMD;
            g.mode.store(CheckpointMode::amd_markers);
            log_message(LOG_INFO, "nvn.ckpt",
                        "GPU markers on (VK_AMD_buffer_marker): the GPU writes a number before every draw "
                        "and dispatch%s, named in the device-lost report ([gfx] gpu_checkpoints)",
                        extra);
        } else {
            log_message(LOG_WARN, "nvn.ckpt",
                        "[gfx] gpu_checkpoints is on, but this driver offers neither "
                        "VK_NV_device_diagnostic_checkpoints nor VK_AMD_buffer_marker: off");
        }
        // The hook is set only when a mechanism was chosen, so with checkpoints off the
        // device-lost handling is left as it was.
        if (g.mode.load() != CheckpointMode::off) set_device_lost_hook(device_lost_section);
        // Stored last, so whoever sees 1 on the fast path also sees the finished mode.
        g.decided.store(1, std::memory_order_release);
    });
    return g.mode.load() != CheckpointMode::off;
}

CheckpointMode gpu_checkpoint_mode() {
    return g.mode.load(std::memory_order_acquire);
}
bool gpu_checkpoints_all() {
    return g.all;
}

void wrap_vulkan_commands() {
    // Called without a device, so this does nothing until the bring-up call has made the choice.
    // It may be called repeatedly, as wrap_one skips entries that are already wrapped.
    if (!gpu_checkpoints_enabled() || !g.all) return;
    for (const Wrapped& w : wrapped_commands())
        wrap_one(w.live, w.saved, w.wrapper);
    wrap_one(reinterpret_cast<PFN_vkVoidFunction*>(&vk().vkQueueSubmit2),
             reinterpret_cast<PFN_vkVoidFunction*>(&g_saved_submit2),
             reinterpret_cast<PFN_vkVoidFunction>(&wrapped_submit2));
}

// Makes a small buffer that stays mapped. Each failing step goes through fail(), which undoes the
// earlier steps and resets the handles, so the caller sees either a complete buffer or none.
bool make_marker_buffer(Device& d) {
    auto fail = [&d] {
        if (g.marker_buffer) vk().vkDestroyBuffer(d.device, g.marker_buffer, nullptr);
        if (g.marker_memory) vk().vkFreeMemory(d.device, g.marker_memory, nullptr);
        g.marker_buffer = VK_NULL_HANDLE;
        g.marker_memory = VK_NULL_HANDLE;
        log_message(LOG_WARN, "nvn.ckpt", "GPU markers: could not make the marker buffer: off");
        return false;
    };
    VkBufferCreateInfo bi = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    bi.size = 16;
    // vkCmdWriteBufferMarkerAMD requires its target buffer to have the transfer-destination usage.
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vk().vkCreateBuffer(d.device, &bi, nullptr, &g.marker_buffer) != VK_SUCCESS) return fail();
    VkMemoryRequirements req{};
    vk().vkGetBufferMemoryRequirements(d.device, g.marker_buffer, &req);
    const uint32_t type = pick_marker_memory(d, req.memoryTypeBits);
    if (type == UINT32_MAX) return fail();
    VkMemoryAllocateInfo ai = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = type;
    if (vk().vkAllocateMemory(d.device, &ai, nullptr, &g.marker_memory) != VK_SUCCESS) return fail();
    void* mapped = nullptr;
    if (vk().vkBindBufferMemory(d.device, g.marker_buffer, g.marker_memory, 0) != VK_SUCCESS ||
        vk().vkMapMemory(d.device, g.marker_memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS)
        return fail();
    // The mapping is kept, so the report can read the words after the device is lost without
    // another Vulkan call.
    g.marker_words = static_cast<volatile uint32_t*>(mapped);
    // New device memory has undefined content, and a leftover value would read as a marker that
    // was reached.
    g.marker_words[0] = 0;
    g.marker_words[1] = 0;
    return true;
}

// Passing null goes back to presented_frames().
void set_checkpoint_present_source(uint64_t (*fn)()) {
    g.present_source.store(fn);
}

void gpu_checkpoint(VkCommandBuffer cmd, uint8_t kind, const char* a, const char* b, const char* c) {
    if (g.mode.load(std::memory_order_acquire) == CheckpointMode::off) return;
    // Through the live table: on the recording thread this keeps the marker in the command order.
    mark(cmd, record_entry(kind, a, b, c), vk().vkCmdSetCheckpointNV, vk().vkCmdWriteBufferMarkerAMD);
}

// Adds details to the newest marker, so it has to follow its gpu_checkpoint call before another
// marker is recorded. With no marker yet, or checkpoints off, it does nothing.
void describe_checkpoint(const char* detail, const uint32_t numbers[5], uint64_t address,
                         const uint32_t* words, uint32_t word_count) {
    if (g.mode.load(std::memory_order_acquire) == CheckpointMode::off) return;
    const uint64_t n = g.counter.load(std::memory_order_acquire);
    if (n == 0) return;
    CheckpointEntry& e = g.ring[n % kCheckpointRing];
    uint64_t expected = n;
    // Claims the entry by swapping its number for 0. If the entry is still being written or
    // already holds another marker, the swap fails and the details are dropped.
    if (!e.sequence.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
    const size_t len = detail ? std::min<size_t>(strlen(detail), 15) : 0;
    if (len) memcpy(e.detail, detail, len);
    e.detail[len] = 0;
    for (int i = 0; i < 5; ++i)
        e.numbers[i] = numbers ? numbers[i] : 0;
    e.address = address;
    // Null words count as none and more than five are cut, which keeps the copy below inside the
    // entry.
    e.word_count = words ? std::min<uint32_t>(word_count, 5) : 0;
    for (uint32_t i = 0; i < e.word_count; ++i)
        e.words[i] = words[i];
    // Putting the number back makes the entry readable again, now with its details.
    e.sequence.store(n, std::memory_order_release);
}

uint64_t checkpoint_count() {
    return g.counter.load(std::memory_order_acquire);
}

// Returns the slot without checking that it still holds this number. The caller has to compare
// sequence, as describe_marker does; null means that no ring exists.
const CheckpointEntry* checkpoint_entry(uint64_t number) {
    return g.ring ? &g.ring[number % kCheckpointRing] : nullptr;
}

void describe_marker(std::string& text, uint64_t n) {
    const CheckpointEntry* e = n ? checkpoint_entry(n) : nullptr;
    const auto u = static_cast<unsigned long long>(n);
    if (!e || e->sequence.load(std::memory_order_acquire) != n) {
        append_piece(text, kPiece, "marker %llu (no longer recorded)", u);
        return;
    }
    const auto present = static_cast<unsigned long long>(e->present);
    if (e->kind == kCheckpointDispatch) {
        append_piece(text, kPiece, "marker %llu: dispatch, cs %s (present %llu)", u, e->names[0], present);
    } else if (e->kind == kCheckpointDraw) {
        // A geometry shader is optional in a draw: a null name was stored as "-" and is left out
        // of the line.
        const bool gs = e->names[2][0] && strcmp(e->names[2], "-") != 0;
        append_piece(text, kPiece, "marker %llu: draw, vs %s fs %s%s%s (present %llu)", u, e->names[0],
                     e->names[1], gs ? " gs " : "", gs ? e->names[2] : "", present);
    } else {
        append_piece(text, kPiece, "marker %llu: %s (present %llu)", u, e->names[0], present);
    }
    if (e->detail[0])
        append_piece(text, kPiece, "; %s %u %u %u %u %u", e->detail, e->numbers[0], e->numbers[1],
                     e->numbers[2], e->numbers[3], e->numbers[4]);
    if (e->address) append_piece(text, kPiece, " at 0x%llx", static_cast<unsigned long long>(e->address));
    if (e->word_count) {
        text += ", CPU copy:";
        // The second bound keeps the index inside words whatever the entry says.
        for (uint32_t i = 0; i < e->word_count && i < 5; ++i)
            append_piece(text, kPiece, " %u", e->words[i]);
    }
}

void describe_gpu_checkpoints(std::string& text) {
    const CheckpointMode mode = gpu_checkpoint_mode();
    if (mode == CheckpointMode::amd_markers && g.marker_words)
        describe_marker_form(text);
    else if (mode == CheckpointMode::nv_checkpoints)
        describe_checkpoint_form(text);
}

bool stat_counters_once() {
    // The comparison is exact, so any other text counts as off. The setting is read, and the
    // message logged, on every call.
    if (get_string("nvn", "stat_counters", "always") != "once") return false;
    log_message(LOG_INFO, "nvn",
                "statistics counters the runtime does not implement are written once per address ([nvn] "
                "stat_counters = once)");
    return true;
}

} // namespace zelk::gfx
