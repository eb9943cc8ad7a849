// Recording: a command buffer's life from Initialize to Finalize, the start and end of each
// recording with the handle region it gives its list, the memory the game adds, and CopyCommands.
#include "gfx/nvn/record/command_buffer.h"

#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/api/command_handles.h"
#include "gfx/nvn/record/command_memory.h"

#include <mutex>
#include <set>

namespace zelk::nvn {
namespace {

// Keeps a command buffer's state and memory books from Initialize to Finalize and turns each
// recording into a handle. begin_recording notes where command memory stands, records are then
// charged against it, and end_recording closes the control segment, derives the list's address
// range from that snapshot and registers the list. The game may add memory in between, which moves
// the books to a new chunk. The buffer's spin lock guards these books; where the registry mutex is
// needed under it, the spin lock comes first.
GaugeCounter& buffers_gauge() {
    static GaugeCounter g("nvn.command_buffers");
    return g;
}
GaugeCounter& memory_gauge() {
    static GaugeCounter g("nvn.command_memory.bytes");
    return g;
}

// The buffer leaves the counts (Finalize, or Initialize over a live buffer).
void uncount(CommandBuffer& cb) {
    buffers_gauge().sub(1);
    // The gauge holds just the sizes still in the vector: a chunk that add_command_memory pushed
    // out was taken off there, so it must not be subtracted again here.
    for (const CommandChunk& c : cb.chunks)
        memory_gauge().sub(static_cast<int64_t>(c.size));
    cb.chunks.clear();
}

// Window numbers of live command buffers: numbers of destroyed buffers are used again first,
// so that no two live buffers share a window however many were made.
struct WindowNumbers {
    std::mutex mutex;
    std::set<uint64_t> free;
    uint64_t next = 1; // 0 is "none"
    bool warned = false;
};
WindowNumbers& window_numbers() {
    static WindowNumbers w;
    return w;
}

uint64_t take_window_number() {
    WindowNumbers& w = window_numbers();
    std::lock_guard<std::mutex> lock(w.mutex);
    // The set is ordered, so the lowest returned number goes first: with 3 and 7 free, the next
    // buffer gets 3.
    if (!w.free.empty()) {
        uint64_t n = *w.free.begin();
        w.free.erase(w.free.begin());
        return n;
    }
    // Number 1048577 is the first past the 2^20 windows and lands on the window of number 1. It is
    // still handed out, with one warning per run.
    if (w.next > kSyntheticWindows && !w.warned) {
        w.warned = true;
        log_message(LOG_WARN, "nvn",
                    "more than %llu command buffers without command memory are alive: their synthetic handle "
                    "windows are shared",
                    static_cast<unsigned long long>(kSyntheticWindows));
    }
    return w.next++;
}

// The handle region EndRecording gives the list, under the buffer's lock (before registration).
void compute_handle_region(CommandBuffer& cb, CmdList& list) {
    // Commands that never reached the game's memory (none given, or spilled to host) stand
    // for a range of the buffer's own synthetic window.
    if (cb.start_unbacked || cb.command_on_host || !cb.command_base) {
        // The number is taken on first need and kept until the destructor. It fills bits 36 to 55
        // of the base, below the 0xFF top byte: number 1 gives 0xFF00000000000000, number 2 gives
        // 0xFF00001000000000.
        if (!cb.window_number) {
            cb.window_number = take_window_number();
            cb.synthetic_base = kSyntheticRegionBase |
                                (((cb.window_number - 1) & (kSyntheticWindows - 1)) << kSyntheticWindowShift);
        }
        const uint64_t window = cb.command_size > kMinSyntheticWindow ? cb.command_size : kMinSyntheticWindow;
        const uint64_t used = list.command_memory > 1 ? list.command_memory : 1;
        const uint64_t length = used < window ? used : window;
        // A range that would cross the window's end starts over at offset 0: in a 0x100000 byte
        // window, offset 0xFFF00 plus length 0x200 does not fit. The reused range then displaces
        // the older handles it overlaps when it is registered.
        if (cb.synthetic_offset + length > window) cb.synthetic_offset = 0;
        list.region_start = cb.synthetic_base + cb.synthetic_offset;
        list.region_end = list.region_start + length;
        cb.synthetic_offset += length;
        return;
    }
    const uint64_t current = cb.command_base + cb.command_used;
    // No chunk came during the recording, so the range runs from the snapshot to the current
    // position. With base 0x10000, 0x40 used at the start and 0x30 recorded, it is [0x10040,
    // 0x10070).
    if (cb.command_chunks_added == cb.start_chunk_count) {
        list.region_start = cb.start_address;
        list.region_end = current > cb.start_address + 1 ? current : cb.start_address + 1;
    } else if (cb.start_address < cb.start_chunk_end) {
        // A chunk was added mid-recording: the list stands for the rest of the chunk it began in,
        // and the later chunks are not part of the range.
        list.region_start = cb.start_address;
        list.region_end = cb.start_chunk_end;
    } else {
        // The first chunk was already full at the start, so the newest chunk's used part stands
        // for the list.
        list.region_start = cb.command_base;
        list.region_end = current > cb.command_base + 1 ? current : cb.command_base + 1;
    }
}

// A command buffer's synthetic window number goes back to the pool when it is destroyed.
void release_synthetic_window(uint64_t number) {
    if (!number) return;
    WindowNumbers& w = window_numbers();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.free.insert(number);
}

} // namespace

CommandBuffer::CommandBuffer(uint64_t s, Ref<Device> d) : Obj(kType), guest_struct(s), device(std::move(d)) {}

CommandBuffer::~CommandBuffer() {
    release_synthetic_window(window_number);
}

bool initialize_command_buffer(uint64_t cmdbuf_struct, uint64_t device_struct) {
    if (!cmdbuf_struct) return false;
    install_memory_callback_ops();
    if (CommandBuffer* old = handle_obj<CommandBuffer>(cmdbuf_struct)) {
        // The guard ends with this block, before attach_obj puts a new object on the struct.
        SpinGuard guard(old->lock);
        uncount(*old);
    }
    attach_obj(cmdbuf_struct,
               new CommandBuffer(cmdbuf_struct, Ref<Device>::share(handle_obj<Device>(device_struct))));
    buffers_gauge().add(1);
    return true;
}

void finalize_command_buffer(uint64_t cmdbuf_struct) {
    CommandBuffer* cb = handle_obj<CommandBuffer>(cmdbuf_struct);
    if (!cb) return;
    {
        SpinGuard guard(cb->lock);
        // Handles backed by the game's memory stay registered, since only a later overlapping
        // region or an explicit forget removes them; those with a synthetic or empty region go
        // now.
        for (uint64_t h : cb->handles)
            forget_if_unbacked(h);
        cb->handles.clear();
        uncount(*cb);
    }
    // Detached once the lock is released: the header's reference is usually the last one, and
    // the lock byte lives in the object.
    detach_obj(cmdbuf_struct);
}

void begin_recording(CommandBuffer& cb) {
    SpinGuard guard(cb.lock);
    // An abandoned list may still be referenced elsewhere, so its raw back pointer is cleared
    // before the buffer drops it.
    if (cb.list) cb.list->owner = nullptr;
    cb.list = Ref<CmdList>::adopt(new CmdList());
    cb.list->owner = &cb;
    reserve_from_hints(*cb.list, cb.byte_hint, cb.ref_hint);
    cb.recording = true;
    cb.texture_pool = nullptr;
    cb.segment_open = false;
    // With mark equal to command_used, take_control_memory charges nothing until the first command
    // bytes are recorded. The snapshot below must be read before any charge moves command_used.
    cb.mark = cb.command_used;
    cb.start_address = cb.command_base + cb.command_used;
    cb.start_chunk_end = cb.command_base + cb.command_size;
    cb.start_chunk_count = cb.command_chunks_added;
    cb.start_unbacked = !cb.command_base || cb.command_on_host;
    charge_control_bytes(cb, 16);
}

uint64_t end_recording(CommandBuffer& cb) {
    Ref<CmdList> list;
    {
        SpinGuard guard(cb.lock);
        // 0 can stand for "not recording" because handles count up from 0x1000.
        if (!cb.recording || !cb.list) return 0;
        list = std::move(cb.list);
        cb.recording = false;
        cb.texture_pool = nullptr;
        // The registry can keep the list alive longer than the buffer, so the pointer back to it
        // must not remain.
        list->owner = nullptr;
        cb.byte_hint = next_hint(cb.byte_hint, list->bytes.size(), kByteHintCap);
        cb.ref_hint = next_hint(cb.ref_hint, list->refs.size(), kRefHintCap);
        list->seal_footprint();
        // Commands since the last mark are charged to their segment before the closing 8 bytes and
        // before the segment is marked closed.
        take_control_memory(cb);
        charge_control_bytes(cb, 8);
        cb.segment_open = false;
        compute_handle_region(cb, *list);
    }
    const uint64_t handle = register_handle(std::move(list));
    SpinGuard guard(cb.lock);
    cb.handles.push_back(handle);
    // The 4097th handle drops the oldest 2048 and leaves 2049. Only this vector shrinks; the
    // registry is not touched.
    if (cb.handles.size() > kHandlesKept)
        cb.handles.erase(cb.handles.begin(),
                         cb.handles.begin() + static_cast<std::ptrdiff_t>(kHandlesDropped));
    return handle;
}

void add_command_memory(CommandBuffer& cb, uint64_t pool_gpu_address, uint64_t offset, uint64_t size) {
    SpinGuard guard(cb.lock);
    cb.chunks.push_back({pool_gpu_address + offset, offset, size});
    memory_gauge().add(static_cast<int64_t>(size));
    // The ninth chunk pushes out the oldest, and its size leaves the gauge with it, which keeps
    // the gauge equal to the sum over the vector.
    if (cb.chunks.size() > kChunksKept) {
        memory_gauge().sub(static_cast<int64_t>(cb.chunks.front().size));
        cb.chunks.erase(cb.chunks.begin());
    }
    // Must come before the resets below: it compares command_used with mark, and once both are 0
    // the commands in the old chunk would go uncharged in control memory.
    if (cb.recording) take_control_memory(cb);
    cb.command_base = pool_gpu_address + offset;
    cb.command_size = size;
    cb.command_used = 0;
    cb.mark = 0;
    // An open segment has to be linked to the new chunk, which makes the next take_control_memory
    // charge 24 bytes. command_pending is left alone for settle_callback to place in this chunk.
    cb.segment_linked = false;
    cb.command_on_host = false;
    ++cb.command_chunks_added;
}

void add_control_memory(CommandBuffer& cb, uint64_t size) {
    SpinGuard guard(cb.lock);
    cb.control_size = size;
    cb.control_used = 0;
    cb.control_on_host = false;
    // The next commands open a fresh segment in the new control memory, at 32 bytes.
    if (cb.recording) cb.segment_open = false;
    ++cb.control_chunks_added;
}

void copy_commands(CommandBuffer& cb, int32_t count, const uint64_t* handles) {
    if (count < 1 || !handles) return;
    SpinGuard guard(cb.lock);
    CmdList* into = recording_list(cb);
    if (!into) return;
    for (int32_t i = 0; i < count; ++i) {
        // The reference keeps the source list alive through the copy even if another thread
        // forgets its handle meanwhile.
        Ref<CmdList> from = lookup_handle(handles[i]);
        if (!from) continue;
        // charge_command_bytes moves the buffer's books alone, so the list's own total is raised
        // separately on the next line.
        charge_command_bytes(cb, from->command_memory);
        into->command_memory += from->command_memory;
        into->bytes.append(from->bytes.data(), from->bytes.size());
        into->command_count += from->command_count;
        into->draw_count += from->draw_count;
        // The copied records name objects whose references are kept in refs, so the two must be
        // copied together.
        into->refs.insert(into->refs.end(), from->refs.begin(), from->refs.end());
    }
}

// Lowered by uncount and not by the destructor, so a finalized buffer that something still
// references is no longer counted.
int64_t command_buffer_count() {
    return buffers_gauge().load();
}
int64_t command_memory_bytes() {
    return memory_gauge().load();
}

} // namespace zelk::nvn
