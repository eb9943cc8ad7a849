// Recording: a command buffer's life from Initialize to Finalize, the start and end of each
// recording, the memory the game adds, and CopyCommands.
#include "gfx/nvn/record/command_buffer.h"

#include "core/metrics.h"
#include "gfx/nvn/record/command_handles.h"
#include "gfx/nvn/record/command_memory.h"

namespace zelk::nvn {
namespace {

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
    for (const CommandChunk& c : cb.chunks)
        memory_gauge().sub(static_cast<int64_t>(c.size));
    cb.chunks.clear();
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
    if (cb.list) cb.list->owner = nullptr;
    cb.list = Ref<CmdList>::adopt(new CmdList());
    cb.list->owner = &cb;
    reserve_from_hints(*cb.list, cb.byte_hint, cb.ref_hint);
    cb.recording = true;
    cb.texture_pool = nullptr;
    cb.segment_open = false;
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
        if (!cb.recording || !cb.list) return 0;
        list = std::move(cb.list);
        cb.recording = false;
        cb.texture_pool = nullptr;
        list->owner = nullptr;
        cb.byte_hint = next_hint(cb.byte_hint, list->bytes.size(), kByteHintCap);
        cb.ref_hint = next_hint(cb.ref_hint, list->refs.size(), kRefHintCap);
        list->seal_footprint();
        take_control_memory(cb);
        charge_control_bytes(cb, 8);
        cb.segment_open = false;
        compute_handle_region(cb, *list);
    }
    const uint64_t handle = register_handle(std::move(list));
    SpinGuard guard(cb.lock);
    cb.handles.push_back(handle);
    if (cb.handles.size() > kHandlesKept)
        cb.handles.erase(cb.handles.begin(),
                         cb.handles.begin() + static_cast<std::ptrdiff_t>(kHandlesDropped));
    return handle;
}

void add_command_memory(CommandBuffer& cb, uint64_t pool_gpu_address, uint64_t offset, uint64_t size) {
    SpinGuard guard(cb.lock);
    cb.chunks.push_back({pool_gpu_address + offset, offset, size});
    memory_gauge().add(static_cast<int64_t>(size));
    if (cb.chunks.size() > kChunksKept) {
        memory_gauge().sub(static_cast<int64_t>(cb.chunks.front().size));
        cb.chunks.erase(cb.chunks.begin());
    }
    if (cb.recording) take_control_memory(cb);
    cb.command_base = pool_gpu_address + offset;
    cb.command_size = size;
    cb.command_used = 0;
    cb.mark = 0;
    cb.segment_linked = false;
    cb.command_on_host = false;
    ++cb.command_chunks_added;
}

void add_control_memory(CommandBuffer& cb, uint64_t size) {
    SpinGuard guard(cb.lock);
    cb.control_size = size;
    cb.control_used = 0;
    cb.control_on_host = false;
    if (cb.recording) cb.segment_open = false;
    ++cb.control_chunks_added;
}

void copy_commands(CommandBuffer& cb, int32_t count, const uint64_t* handles) {
    if (count < 1 || !handles) return;
    SpinGuard guard(cb.lock);
    CmdList* into = recording_list(cb);
    if (!into) return;
    for (int32_t i = 0; i < count; ++i) {
        Ref<CmdList> from = lookup_handle(handles[i]);
        if (!from) continue;
        charge_command_bytes(cb, from->command_memory);
        into->command_memory += from->command_memory;
        into->bytes.append(from->bytes.data(), from->bytes.size());
        into->command_count += from->command_count;
        into->draw_count += from->draw_count;
        into->refs.insert(into->refs.end(), from->refs.begin(), from->refs.end());
    }
}

int64_t command_buffer_count() {
    return buffers_gauge().load();
}
int64_t command_memory_bytes() {
    return memory_gauge().load();
}

} // namespace zelk::nvn
