// The wrappers that the worker's start puts into the entry table. Each reads the calling
// thread's deferral flag first and, when it is clear, calls the saved entry point. When it is
// set, a wrapper records the call (its values, and copies of every array it points to, each at
// a 16-byte boundary), drains the ring and calls directly (a call the ring cannot carry,
// counted), or drains and calls (everything that touches command buffers, pools, the queue or
// the lifetime of objects a pending record may still name).
#include "gfx/nvn/submit/vk_call_worker.h"

#include "gfx/vulkan/vk_api.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <array>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelk::nvn {
namespace {

using gfx::VkEntryPoints;

// The entry points the wrappers replaced; wrappers and executors call only these.
VkEntryPoints S;

// Rounds up to a multiple of 16: 1 and 16 give 16, 17 gives 32, 0 stays 0. The structure and the
// arrays of a record are measured with it, which keeps each copied array on a 16-byte boundary.
constexpr uint64_t a16(uint64_t n) {
    return (n + 15) & ~uint64_t(15);
}

// The tail space that put takes for the same pointer and count; a null pointer or a count of 0
// takes none in both. Three VkViewport of 24 bytes are 72, so 80 are reserved. A wrapper must add
// up one bytes() for each put(), or the copies run past the end of its record.
template <class T> uint64_t bytes(const T* p, uint64_t n) {
    return p && n ? a16(sizeof(T) * n) : 0;
}

// A record being filled: a is the argument structure at its start, tail the next free byte for
// array copies. The pointers that put returns lead into the ring too; they hold until the record
// has run, because a record never wraps and its bytes are handed back after execution.
template <class A> struct Rec {
    A* a;
    uint8_t* tail;
    // Copies n elements to the tail and moves it on by the rounded size. Returns null for a null
    // source or no elements, so an optional array that the caller left out stays null in the
    // recorded call.
    template <class T> T* put(const T* src, uint64_t n) {
        if (!src || !n) return nullptr;
        T* d = reinterpret_cast<T*>(tail);
        std::memcpy(static_cast<void*>(d), src, sizeof(T) * n);
        tail += a16(sizeof(T) * n);
        return d;
    }
};

// Takes one piece of the ring for the structure and its tail. The structure is not constructed
// yet: the caller makes it with placement new, fills the tail and then commits. With an A of 40
// bytes and a 20-byte array, 48 + 32 = 80 bytes of arguments are asked for.
template <class A> Rec<A> reserve(CmdqExecutor exec, uint64_t tail_bytes) {
    uint8_t* p = static_cast<uint8_t*>(cmdq_alloc(exec, a16(sizeof(A)) + tail_bytes));
    return {reinterpret_cast<A*>(p), p + a16(sizeof(A))};
}

// --- Scalar records: every argument by value, in order, naturally aligned ---

template <class... T> constexpr std::array<size_t, sizeof...(T)> arg_offsets() {
    // Each offset is rounded up to its own type's alignment. For vkCmdBindPipeline on a 64-bit
    // build the command buffer is at 0, the 4-byte bind point at 8 and the pipeline at 16, behind
    // 4 bytes of padding.
    std::array<size_t, sizeof...(T)> o{};
    size_t at = 0, i = 0;
    ((at = (at + alignof(T) - 1) / alignof(T) * alignof(T), o[i++] = at, at += sizeof(T)), ...);
    return o;
}
// The same walk as arg_offsets without the table; for vkCmdBindPipeline it ends at 24. The two
// must stay in step, or the last argument is written outside the reserved bytes.
template <class... T> constexpr size_t args_size() {
    size_t at = 0;
    ((at = (at + alignof(T) - 1) / alignof(T) * alignof(T), at += sizeof(T)), ...);
    return at;
}

// Defined only for entry points that return void: a recorded call runs later, so it has no result
// to give back, and naming an entry with a result in REC does not compile.
template <auto M, class F> struct ScalarImpl;
// One instance for each entry point: M names its slot in S, T its parameters. A pointer among the
// parameters is kept as a bare address, so an entry whose pointer is read later needs a wrapper of
// its own that copies the target.
template <auto M, class... T> struct ScalarImpl<M, void(VKAPI_PTR*)(T...)> {
    static constexpr auto kOffsets = arg_offsets<T...>();
    template <class U> static U load(const uint8_t* p) {
        U v;
        std::memcpy(&v, p, sizeof(U));
        return v;
    }
    // The arguments may be loaded in any order, since each takes its offset from its index and not
    // from a running position.
    template <size_t... I> static void run(const uint8_t* p, std::index_sequence<I...>) {
        (S.*M)(load<T>(p + kOffsets[I])...);
    }
    // Runs on the worker with no more than the address of the argument bytes; types and offsets
    // are fixed at compile time.
    static void exec(void* p) { run(static_cast<const uint8_t*>(p), std::index_sequence_for<T...>{}); }
    static void VKAPI_PTR call(T... v) {
        if (!t_defer_vk_calls) return (S.*M)(v...);
        uint8_t* p = static_cast<uint8_t*>(cmdq_alloc(&exec, args_size<T...>()));
        // The comma fold runs left to right, so i pairs each argument with its own offset.
        size_t i = 0;
        ((std::memcpy(p + kOffsets[i++], &v, sizeof(T))), ...);
        // From here on the record may be published and run at any moment, so nothing may write to
        // it any more.
        cmdq_commit();
    }
};
template <auto M> constexpr auto scalar = &ScalarImpl<M, std::remove_reference_t<decltype(S.*M)>>::call;

// --- Draining pass-throughs ---

template <auto M, class F> struct DrainImpl;
// Passes the result through, since the call happens at once on the calling thread. The drain lets
// the worker finish the records made before, so Vulkan sees this call after them; a thread whose
// flag is clear does not wait.
template <auto M, class R, class... T> struct DrainImpl<M, R(VKAPI_PTR*)(T...)> {
    static R VKAPI_PTR call(T... v) {
        if (t_defer_vk_calls) cmdq_drain();
        return (S.*M)(v...);
    }
};
template <auto M> constexpr auto drain = &DrainImpl<M, std::remove_reference_t<decltype(S.*M)>>::call;

// --- Fixed structures copied beside the values ---

void VKAPI_PTR w_set_blend_constants(VkCommandBuffer cb, const float c[4]) {
    if (!t_defer_vk_calls) return S.vkCmdSetBlendConstants(cb, c);
    // c is a pointer despite its array form, so the four floats are copied; the caller's array may
    // be gone when the worker runs.
    struct A {
        VkCommandBuffer cb;
        float c[4];
    };
    // The executor captures nothing, which lets it become a plain function pointer; whatever it
    // needs has to be in A. It calls through S, because the slot in the entry table holds this
    // wrapper.
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdSetBlendConstants(a.cb, a.c);
        },
        0);
    new (r.a) A{cb, {c[0], c[1], c[2], c[3]}};
    cmdq_commit();
}

void VKAPI_PTR w_set_fragment_shading_rate(VkCommandBuffer cb, const VkExtent2D* size,
                                           const VkFragmentShadingRateCombinerOpKHR ops[2]) {
    if (!t_defer_vk_calls) return S.vkCmdSetFragmentShadingRateKHR(cb, size, ops);
    // The extent is copied by value and the executor passes the copy's address, so size must not
    // be null when the call is recorded.
    struct A {
        VkCommandBuffer cb;
        VkExtent2D size;
        VkFragmentShadingRateCombinerOpKHR ops[2];
    };
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdSetFragmentShadingRateKHR(a.cb, &a.size, a.ops);
        },
        0);
    new (r.a) A{cb, *size, {ops[0], ops[1]}};
    cmdq_commit();
}

// --- Arrays copied inline ---

template <bool WithCount> struct ViewportArgs {
    VkCommandBuffer cb;
    uint32_t first, n;
    const VkViewport* v;
};
void VKAPI_PTR w_set_viewport(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkViewport* v) {
    if (!t_defer_vk_calls) return S.vkCmdSetViewport(cb, first, n, v);
    using A = ViewportArgs<false>;
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdSetViewport(a.cb, a.first, a.n, a.v);
        },
        bytes(v, n));
    // Two viewports make a tail of 48 bytes; v in the record points at that copy, not at the
    // caller's array.
    new (r.a) A{cb, first, n, r.put(v, n)};
    cmdq_commit();
}
void VKAPI_PTR w_set_viewport_with_count(VkCommandBuffer cb, uint32_t n, const VkViewport* v) {
    if (!t_defer_vk_calls) return S.vkCmdSetViewportWithCount(cb, n, v);
    using A = ViewportArgs<true>;
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdSetViewportWithCount(a.cb, a.n, a.v);
        },
        bytes(v, n));
    new (r.a) A{cb, 0, n, r.put(v, n)};
    cmdq_commit();
}

struct ScissorArgs {
    VkCommandBuffer cb;
    uint32_t first, n;
    const VkRect2D* s;
};
void VKAPI_PTR w_set_scissor(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkRect2D* s) {
    if (!t_defer_vk_calls) return S.vkCmdSetScissor(cb, first, n, s);
    using A = ScissorArgs;
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdSetScissor(a.cb, a.first, a.n, a.s);
        },
        bytes(s, n));
    new (r.a) A{cb, first, n, r.put(s, n)};
    cmdq_commit();
}
void VKAPI_PTR w_set_scissor_with_count(VkCommandBuffer cb, uint32_t n, const VkRect2D* s) {
    if (!t_defer_vk_calls) return S.vkCmdSetScissorWithCount(cb, n, s);
    struct A : ScissorArgs {};
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdSetScissorWithCount(a.cb, a.n, a.s);
        },
        bytes(s, n));
    // The inner braces fill the ScissorArgs base, the outer ones A itself; first is 0 because this
    // entry point has no such argument.
    new (r.a) A{{cb, 0, n, r.put(s, n)}};
    cmdq_commit();
}

void VKAPI_PTR w_bind_descriptor_sets(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout layout,
                                      uint32_t first, uint32_t n, const VkDescriptorSet* sets, uint32_t dn,
                                      const uint32_t* dyn) {
    if (!t_defer_vk_calls) return S.vkCmdBindDescriptorSets(cb, bp, layout, first, n, sets, dn, dyn);
    struct A {
        VkCommandBuffer cb;
        VkPipelineBindPoint bp;
        VkPipelineLayout layout;
        uint32_t first, n;
        const VkDescriptorSet* sets;
        uint32_t dn;
        const uint32_t* dyn;
    };
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdBindDescriptorSets(a.cb, a.bp, a.layout, a.first, a.n, a.sets, a.dn, a.dyn);
        },
        bytes(sets, n) + bytes(dyn, dn));
    // The sets are copied first and the dynamic offsets behind them. Three sets take 24 bytes,
    // rounded to 32, and two offsets take 8, rounded to 16, so the tail is 48. With dn at 0 the
    // recorded dyn is null.
    const VkDescriptorSet* s = r.put(sets, n);
    new (r.a) A{cb, bp, layout, first, n, s, dn, r.put(dyn, dn)};
    cmdq_commit();
}

void VKAPI_PTR w_bind_vertex_buffers2(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBuffer* bufs,
                                      const VkDeviceSize* offs, const VkDeviceSize* sizes,
                                      const VkDeviceSize* strides) {
    if (!t_defer_vk_calls) return S.vkCmdBindVertexBuffers2(cb, first, n, bufs, offs, sizes, strides);
    struct A {
        VkCommandBuffer cb;
        uint32_t first, n;
        const VkBuffer* bufs;
        const VkDeviceSize *offs, *sizes, *strides;
    };
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdBindVertexBuffers2(a.cb, a.first, a.n, a.bufs, a.offs, a.sizes, a.strides);
        },
        bytes(bufs, n) + bytes(offs, n) + bytes(sizes, n) + bytes(strides, n));
    // Four parallel arrays of n entries. sizes and strides may be null in Vulkan; bytes then
    // counts nothing for them and put returns null, so the driver sees the same omission as in a
    // direct call.
    const VkBuffer* b = r.put(bufs, n);
    const VkDeviceSize* o = r.put(offs, n);
    const VkDeviceSize* z = r.put(sizes, n);
    new (r.a) A{cb, first, n, b, o, z, r.put(strides, n)};
    cmdq_commit();
}

void VKAPI_PTR w_push_constants(VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages,
                                uint32_t offset, uint32_t size, const void* values) {
    if (!t_defer_vk_calls) return S.vkCmdPushConstants(cb, layout, stages, offset, size, values);
    struct A {
        VkCommandBuffer cb;
        VkPipelineLayout layout;
        VkShaderStageFlags stages;
        uint32_t offset, size;
        const void* values;
    };
    // The values have no element type to count with, so they are measured and copied as single
    // bytes.
    const auto* v = static_cast<const uint8_t*>(values);
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdPushConstants(a.cb, a.layout, a.stages, a.offset, a.size, a.values);
        },
        bytes(v, size));
    new (r.a) A{cb, layout, stages, offset, size, r.put(v, size)};
    cmdq_commit();
}

void VKAPI_PTR w_copy_buffer(VkCommandBuffer cb, VkBuffer src, VkBuffer dst, uint32_t n,
                             const VkBufferCopy* regions) {
    if (!t_defer_vk_calls) return S.vkCmdCopyBuffer(cb, src, dst, n, regions);
    // The region list is copied, while src and dst are only handles. On this thread the entries
    // that destroy or free objects drain first, so a handle in a pending record is not destroyed
    // ahead of it.
    struct A {
        VkCommandBuffer cb;
        VkBuffer src, dst;
        uint32_t n;
        const VkBufferCopy* regions;
    };
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdCopyBuffer(a.cb, a.src, a.dst, a.n, a.regions);
        },
        bytes(regions, n));
    new (r.a) A{cb, src, dst, n, r.put(regions, n)};
    cmdq_commit();
}

// Image to image: copies, resolves and blits share one record shape (blits add the filter).
template <class Region> struct ImageArgs {
    VkCommandBuffer cb;
    VkImage src;
    VkImageLayout src_layout;
    VkImage dst;
    VkImageLayout dst_layout;
    uint32_t n;
    const Region* regions;
    // Read by the blit's executor alone; copies and resolves store VK_FILTER_NEAREST only to fill
    // the field.
    VkFilter filter;
};
void VKAPI_PTR w_copy_image(VkCommandBuffer cb, VkImage src, VkImageLayout sl, VkImage dst, VkImageLayout dl,
                            uint32_t n, const VkImageCopy* regions) {
    if (!t_defer_vk_calls) return S.vkCmdCopyImage(cb, src, sl, dst, dl, n, regions);
    using A = ImageArgs<VkImageCopy>;
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdCopyImage(a.cb, a.src, a.src_layout, a.dst, a.dst_layout, a.n, a.regions);
        },
        bytes(regions, n));
    new (r.a) A{cb, src, sl, dst, dl, n, r.put(regions, n), VK_FILTER_NEAREST};
    cmdq_commit();
}
void VKAPI_PTR w_resolve_image(VkCommandBuffer cb, VkImage src, VkImageLayout sl, VkImage dst,
                               VkImageLayout dl, uint32_t n, const VkImageResolve* regions) {
    if (!t_defer_vk_calls) return S.vkCmdResolveImage(cb, src, sl, dst, dl, n, regions);
    using A = ImageArgs<VkImageResolve>;
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdResolveImage(a.cb, a.src, a.src_layout, a.dst, a.dst_layout, a.n, a.regions);
        },
        bytes(regions, n));
    new (r.a) A{cb, src, sl, dst, dl, n, r.put(regions, n), VK_FILTER_NEAREST};
    cmdq_commit();
}
void VKAPI_PTR w_blit_image(VkCommandBuffer cb, VkImage src, VkImageLayout sl, VkImage dst, VkImageLayout dl,
                            uint32_t n, const VkImageBlit* regions, VkFilter filter) {
    if (!t_defer_vk_calls) return S.vkCmdBlitImage(cb, src, sl, dst, dl, n, regions, filter);
    using A = ImageArgs<VkImageBlit>;
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdBlitImage(a.cb, a.src, a.src_layout, a.dst, a.dst_layout, a.n, a.regions, a.filter);
        },
        bytes(regions, n));
    new (r.a) A{cb, src, sl, dst, dl, n, r.put(regions, n), filter};
    cmdq_commit();
}

// One shape for both directions: buffer and image are named by kind and not as source or
// destination, so each wrapper maps its own order.
struct BufferImageArgs {
    VkCommandBuffer cb;
    VkBuffer buffer;
    VkImage image;
    VkImageLayout layout;
    uint32_t n;
    const VkBufferImageCopy* regions;
};
void VKAPI_PTR w_copy_buffer_to_image(VkCommandBuffer cb, VkBuffer src, VkImage dst, VkImageLayout layout,
                                      uint32_t n, const VkBufferImageCopy* regions) {
    if (!t_defer_vk_calls) return S.vkCmdCopyBufferToImage(cb, src, dst, layout, n, regions);
    using A = BufferImageArgs;
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdCopyBufferToImage(a.cb, a.buffer, a.image, a.layout, a.n, a.regions);
        },
        bytes(regions, n));
    new (r.a) A{cb, src, dst, layout, n, r.put(regions, n)};
    cmdq_commit();
}
void VKAPI_PTR w_copy_image_to_buffer(VkCommandBuffer cb, VkImage src, VkImageLayout layout, VkBuffer dst,
                                      uint32_t n, const VkBufferImageCopy* regions) {
    if (!t_defer_vk_calls) return S.vkCmdCopyImageToBuffer(cb, src, layout, dst, n, regions);
    struct A : BufferImageArgs {};
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdCopyImageToBuffer(a.cb, a.image, a.layout, a.buffer, a.n, a.regions);
        },
        bytes(regions, n));
    // Here the image is the source, so dst goes to buffer and src to image; the order of the
    // fields in BufferImageArgs counts, not that of the Vulkan call.
    new (r.a) A{{cb, dst, src, layout, n, r.put(regions, n)}};
    cmdq_commit();
}

void VKAPI_PTR w_clear_attachments(VkCommandBuffer cb, uint32_t an, const VkClearAttachment* att, uint32_t rn,
                                   const VkClearRect* rects) {
    if (!t_defer_vk_calls) return S.vkCmdClearAttachments(cb, an, att, rn, rects);
    struct A {
        VkCommandBuffer cb;
        uint32_t an, rn;
        const VkClearAttachment* att;
        const VkClearRect* rects;
    };
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdClearAttachments(a.cb, a.an, a.att, a.rn, a.rects);
        },
        bytes(att, an) + bytes(rects, rn));
    // Attachments and rectangles have separate counts, and each array is rounded up on its own, so
    // the rectangles start on a 16-byte boundary whatever an is.
    const VkClearAttachment* at = r.put(att, an);
    new (r.a) A{cb, an, rn, at, r.put(rects, rn)};
    cmdq_commit();
}

template <class Value> struct ClearImageArgs {
    VkCommandBuffer cb;
    VkImage image;
    VkImageLayout layout;
    // Held by value, so the record keeps what the caller's pointer named at the time of the call;
    // the executor passes the address of this copy.
    Value value;
    uint32_t n;
    const VkImageSubresourceRange* ranges;
};
void VKAPI_PTR w_clear_color_image(VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                                   const VkClearColorValue* value, uint32_t n,
                                   const VkImageSubresourceRange* ranges) {
    if (!t_defer_vk_calls) return S.vkCmdClearColorImage(cb, image, layout, value, n, ranges);
    using A = ClearImageArgs<VkClearColorValue>;
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdClearColorImage(a.cb, a.image, a.layout, &a.value, a.n, a.ranges);
        },
        bytes(ranges, n));
    new (r.a) A{cb, image, layout, *value, n, r.put(ranges, n)};
    cmdq_commit();
}
void VKAPI_PTR w_clear_depth_stencil_image(VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                                           const VkClearDepthStencilValue* value, uint32_t n,
                                           const VkImageSubresourceRange* ranges) {
    if (!t_defer_vk_calls) return S.vkCmdClearDepthStencilImage(cb, image, layout, value, n, ranges);
    using A = ClearImageArgs<VkClearDepthStencilValue>;
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdClearDepthStencilImage(a.cb, a.image, a.layout, &a.value, a.n, a.ranges);
        },
        bytes(ranges, n));
    new (r.a) A{cb, image, layout, *value, n, r.put(ranges, n)};
    cmdq_commit();
}

// The largest update that is copied into the ring: 65536 bytes are still recorded, 65537 drain it
// and go straight to Vulkan.
constexpr VkDeviceSize kUpdateBufferLimit = 65536;

void VKAPI_PTR w_update_buffer(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                               const void* data) {
    if (!t_defer_vk_calls) return S.vkCmdUpdateBuffer(cb, buffer, offset, size, data);
    if (size > kUpdateBufferLimit) {
        cmdq_direct_call();
        return S.vkCmdUpdateBuffer(cb, buffer, offset, size, data);
    }
    struct A {
        VkCommandBuffer cb;
        VkBuffer buffer;
        VkDeviceSize offset, size;
        const void* data;
    };
    const auto* d = static_cast<const uint8_t*>(data);
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdUpdateBuffer(a.cb, a.buffer, a.offset, a.size, a.data);
        },
        bytes(d, size));
    new (r.a) A{cb, buffer, offset, size, r.put(d, size)};
    cmdq_commit();
}

void VKAPI_PTR w_begin_label(VkCommandBuffer cb, const VkDebugUtilsLabelEXT* label) {
    if (!t_defer_vk_calls) return S.vkCmdBeginDebugUtilsLabelEXT(cb, label);
    // The size of a chained structure is not known here, so a label with a chain cannot be copied
    // and is passed on directly after the drain.
    if (label->pNext) {
        cmdq_direct_call();
        return S.vkCmdBeginDebugUtilsLabelEXT(cb, label);
    }
    struct A {
        VkCommandBuffer cb;
        VkDebugUtilsLabelEXT label;
    };
    const char* name = label->pLabelName;
    // The terminating zero is counted, because the name is read as a C string: a 4-letter name is
    // 5 bytes and takes 16. Without a name the length is 0 and the pointer stays null.
    const uint64_t len = name ? std::strlen(name) + 1 : 0;
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdBeginDebugUtilsLabelEXT(a.cb, &a.label);
        },
        bytes(name, len));
    new (r.a) A{cb, *label};
    // The copied structure holds the caller's name pointer until this line replaces it with the
    // ring's copy.
    r.a->label.pLabelName = r.put(name, len);
    cmdq_commit();
}

// Transform feedback: buffers, offsets and sizes (the counter calls use the first two).
struct FeedbackArgs {
    VkCommandBuffer cb;
    uint32_t first, n;
    const VkBuffer* bufs;
    const VkDeviceSize *offs, *sizes;
};
void VKAPI_PTR w_bind_feedback_buffers(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBuffer* bufs,
                                       const VkDeviceSize* offs, const VkDeviceSize* sizes) {
    if (!t_defer_vk_calls) return S.vkCmdBindTransformFeedbackBuffersEXT(cb, first, n, bufs, offs, sizes);
    using A = FeedbackArgs;
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdBindTransformFeedbackBuffersEXT(a.cb, a.first, a.n, a.bufs, a.offs, a.sizes);
        },
        bytes(bufs, n) + bytes(offs, n) + bytes(sizes, n));
    const VkBuffer* b = r.put(bufs, n);
    const VkDeviceSize* o = r.put(offs, n);
    new (r.a) A{cb, first, n, b, o, r.put(sizes, n)};
    cmdq_commit();
}
template <bool Begin>
void VKAPI_PTR w_feedback(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBuffer* bufs,
                          const VkDeviceSize* offs) {
    auto fn = Begin ? S.vkCmdBeginTransformFeedbackEXT : S.vkCmdEndTransformFeedbackEXT;
    if (!t_defer_vk_calls) return fn(cb, first, n, bufs, offs);
    struct A : FeedbackArgs {};
    // Begin is a template parameter, so the executor can test it without a capture and stays a
    // plain function pointer.
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            (Begin ? S.vkCmdBeginTransformFeedbackEXT : S.vkCmdEndTransformFeedbackEXT)(a.cb, a.first, a.n,
                                                                                        a.bufs, a.offs);
        },
        bytes(bufs, n) + bytes(offs, n));
    const VkBuffer* b = r.put(bufs, n);
    // Vulkan lets the counter arrays be null, and put keeps them so. sizes is null because the
    // executor does not read it.
    new (r.a) A{{cb, first, n, b, r.put(offs, n), nullptr}};
    cmdq_commit();
}

// --- Records kept only without extension chains ---

template <class T> bool any_next(const T* p, uint32_t n) {
    // A null array has no chains whatever n says, and the search ends at the first chain found.
    for (uint32_t i = 0; p && i < n; ++i)
        if (p[i].pNext) return true;
    return false;
}

void VKAPI_PTR w_pipeline_barrier(VkCommandBuffer cb, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                                  VkDependencyFlags dep, uint32_t mn, const VkMemoryBarrier* mb, uint32_t bn,
                                  const VkBufferMemoryBarrier* bb, uint32_t in,
                                  const VkImageMemoryBarrier* ib) {
    if (!t_defer_vk_calls) return S.vkCmdPipelineBarrier(cb, src, dst, dep, mn, mb, bn, bb, in, ib);
    // One chained structure in any of the three arrays sends the whole call past the ring, since
    // the barrier has to reach Vulkan as one command.
    if (any_next(mb, mn) || any_next(bb, bn) || any_next(ib, in)) {
        cmdq_direct_call();
        return S.vkCmdPipelineBarrier(cb, src, dst, dep, mn, mb, bn, bb, in, ib);
    }
    struct A {
        VkCommandBuffer cb;
        VkPipelineStageFlags src, dst;
        VkDependencyFlags dep;
        uint32_t mn, bn, in;
        const VkMemoryBarrier* mb;
        const VkBufferMemoryBarrier* bb;
        const VkImageMemoryBarrier* ib;
    };
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdPipelineBarrier(a.cb, a.src, a.dst, a.dep, a.mn, a.mb, a.bn, a.bb, a.in, a.ib);
        },
        bytes(mb, mn) + bytes(bb, bn) + bytes(ib, in));
    // On a 64-bit build one VkMemoryBarrier (24 bytes, rounded to 32) and two VkImageMemoryBarrier
    // (72 each, 144 together) need a tail of 176 bytes.
    const VkMemoryBarrier* m = r.put(mb, mn);
    const VkBufferMemoryBarrier* b = r.put(bb, bn);
    new (r.a) A{cb, src, dst, dep, mn, bn, in, m, b, r.put(ib, in)};
    cmdq_commit();
}

void VKAPI_PTR w_pipeline_barrier2(VkCommandBuffer cb, const VkDependencyInfo* di) {
    if (!t_defer_vk_calls) return S.vkCmdPipelineBarrier2(cb, di);
    if (di->pNext || any_next(di->pMemoryBarriers, di->memoryBarrierCount) ||
        any_next(di->pBufferMemoryBarriers, di->bufferMemoryBarrierCount) ||
        any_next(di->pImageMemoryBarriers, di->imageMemoryBarrierCount)) {
        cmdq_direct_call();
        return S.vkCmdPipelineBarrier2(cb, di);
    }
    struct A {
        VkCommandBuffer cb;
        VkDependencyInfo di;
    };
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdPipelineBarrier2(a.cb, &a.di);
        },
        bytes(di->pMemoryBarriers, di->memoryBarrierCount) +
            bytes(di->pBufferMemoryBarriers, di->bufferMemoryBarrierCount) +
            bytes(di->pImageMemoryBarriers, di->imageMemoryBarrierCount));
    // The copy brings the flags and the three counts along, but its array pointers still lead to
    // the caller's memory, which may be gone when the worker gets there. All three must be
    // replaced before the commit.
    new (r.a) A{cb, *di};
    r.a->di.pMemoryBarriers = r.put(di->pMemoryBarriers, di->memoryBarrierCount);
    r.a->di.pBufferMemoryBarriers = r.put(di->pBufferMemoryBarriers, di->bufferMemoryBarrierCount);
    r.a->di.pImageMemoryBarriers = r.put(di->pImageMemoryBarriers, di->imageMemoryBarrierCount);
    cmdq_commit();
}

void VKAPI_PTR w_begin_rendering(VkCommandBuffer cb, const VkRenderingInfo* info) {
    if (!t_defer_vk_calls) return S.vkCmdBeginRendering(cb, info);
    // Depth and stencil are optional, so their chains are looked at only behind a null test;
    // any_next does the same for the colour array.
    if (info->pNext || (info->pDepthAttachment && info->pDepthAttachment->pNext) ||
        (info->pStencilAttachment && info->pStencilAttachment->pNext) ||
        any_next(info->pColorAttachments, info->colorAttachmentCount)) {
        cmdq_direct_call();
        return S.vkCmdBeginRendering(cb, info);
    }
    struct A {
        VkCommandBuffer cb;
        VkRenderingInfo info;
        // The single attachments need no tail: they have a fixed place in A, aligned like the
        // copied arrays.
        alignas(16) VkRenderingAttachmentInfo depth;
        alignas(16) VkRenderingAttachmentInfo stencil;
    };
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdBeginRendering(a.cb, &a.info);
        },
        bytes(info->pColorAttachments, info->colorAttachmentCount));
    new (r.a) A{cb, *info, {}, {}};
    A& a = *r.a;
    if (info->pDepthAttachment) a.depth = *info->pDepthAttachment;
    if (info->pStencilAttachment) a.stencil = *info->pStencilAttachment;
    // Null has to stay null, or Vulkan would be handed an empty attachment description that the
    // caller never gave. Otherwise the pointer leads to the copy inside this same record, which
    // does not move before it has run.
    a.info.pDepthAttachment = info->pDepthAttachment ? &a.depth : nullptr;
    a.info.pStencilAttachment = info->pStencilAttachment ? &a.stencil : nullptr;
    a.info.pColorAttachments = r.put(info->pColorAttachments, info->colorAttachmentCount);
    cmdq_commit();
}

// True when the structure itself or one of its regions has a chain; Info must have pRegions and
// regionCount.
template <class Info> bool info_has_next(const Info* info) {
    return info->pNext || any_next(info->pRegions, info->regionCount);
}
// The *2 copies between buffers and images: one record shape for both directions.
template <class Info, auto M> void VKAPI_PTR w_copy2(VkCommandBuffer cb, const Info* info) {
    if (!t_defer_vk_calls) return (S.*M)(cb, info);
    if (info_has_next(info)) {
        cmdq_direct_call();
        return (S.*M)(cb, info);
    }
    struct A {
        VkCommandBuffer cb;
        Info info;
    };
    // M is a template argument, so each instance has an executor of its own with the entry point
    // built in.
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            (S.*M)(a.cb, &a.info);
        },
        bytes(info->pRegions, info->regionCount));
    new (r.a) A{cb, *info};
    r.a->info.pRegions = r.put(info->pRegions, info->regionCount);
    cmdq_commit();
}

// Descriptor writes: one array a write, chosen by its type; types above 10 (inline uniform
// blocks, acceleration structures...) and extension chains are not carried.
enum class DescArray { Image, Buffer, TexelView, None };
// The index is the Vulkan enum's value, so the order of the table is fixed: type 1, a combined
// image sampler, gives Image, and type 7, a storage buffer, gives Buffer. The test is unsigned,
// which sends negative values to None as well.
DescArray desc_array(VkDescriptorType t) {
    static constexpr DescArray kByType[11] = {DescArray::Image,  DescArray::Image,     DescArray::Image,
                                              DescArray::Image,  DescArray::TexelView, DescArray::TexelView,
                                              DescArray::Buffer, DescArray::Buffer,    DescArray::Buffer,
                                              DescArray::Buffer, DescArray::Image};
    return uint32_t(t) <= 10 ? kByType[t] : DescArray::None;
}
// Has to be asked before writes_bytes and put_writes, which would record a write of kind None
// without its data.
bool writes_carried(const VkWriteDescriptorSet* w, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (w[i].pNext || desc_array(w[i].descriptorType) == DescArray::None) return false;
    return true;
}
// Must add up just what put_writes copies: the write structures, then one array for each write. On
// a 64-bit build one write of 64 bytes with three buffer infos of 24 (72, rounded to 80) comes to
// 144. A pointer that the type does not use is not counted, even when it is set.
uint64_t writes_bytes(const VkWriteDescriptorSet* w, uint32_t n) {
    uint64_t total = bytes(w, n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t c = w[i].descriptorCount;
        switch (desc_array(w[i].descriptorType)) {
        case DescArray::Image:
            total += bytes(w[i].pImageInfo, c);
            break;
        case DescArray::Buffer:
            total += bytes(w[i].pBufferInfo, c);
            break;
        case DescArray::TexelView:
            total += bytes(w[i].pTexelBufferView, c);
            break;
        case DescArray::None:
            break;
        }
    }
    return total;
}
template <class A>
const VkWriteDescriptorSet* put_writes(Rec<A>& r, const VkWriteDescriptorSet* w, uint32_t n) {
    VkWriteDescriptorSet* copy = r.put(w, n);
    for (uint32_t i = 0; i < n; ++i) {
        VkWriteDescriptorSet& c = copy[i];
        const uint32_t count = c.descriptorCount;
        const DescArray kind = desc_array(c.descriptorType);
        // Vulkan ignores the pointers that the type does not use, so the caller may have left
        // anything in them; they become null and are not followed. The array in use is read
        // through w and replaced by its copy in the ring.
        c.pImageInfo = kind == DescArray::Image ? r.put(w[i].pImageInfo, count) : nullptr;
        c.pBufferInfo = kind == DescArray::Buffer ? r.put(w[i].pBufferInfo, count) : nullptr;
        c.pTexelBufferView = kind == DescArray::TexelView ? r.put(w[i].pTexelBufferView, count) : nullptr;
    }
    return copy;
}

void VKAPI_PTR w_push_descriptor_set(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout layout,
                                     uint32_t set, uint32_t n, const VkWriteDescriptorSet* w) {
    if (!t_defer_vk_calls) return S.vkCmdPushDescriptorSetKHR(cb, bp, layout, set, n, w);
    if (!writes_carried(w, n)) {
        cmdq_direct_call();
        return S.vkCmdPushDescriptorSetKHR(cb, bp, layout, set, n, w);
    }
    struct A {
        VkCommandBuffer cb;
        VkPipelineBindPoint bp;
        VkPipelineLayout layout;
        uint32_t set, n;
        const VkWriteDescriptorSet* w;
    };
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkCmdPushDescriptorSetKHR(a.cb, a.bp, a.layout, a.set, a.n, a.w);
        },
        writes_bytes(w, n));
    // w is set only when the nested copies exist: put_writes moves r.tail on through the write
    // structures and then through the array of each write.
    new (r.a) A{cb, bp, layout, set, n, nullptr};
    r.a->w = put_writes(r, w, n);
    cmdq_commit();
}

void VKAPI_PTR w_update_descriptor_sets(VkDevice device, uint32_t n, const VkWriteDescriptorSet* w,
                                        uint32_t cn, const VkCopyDescriptorSet* copies) {
    if (!t_defer_vk_calls) return S.vkUpdateDescriptorSets(device, n, w, cn, copies);
    // An empty update changes nothing, so it takes no record and does not drain.
    if (!n && !cn) return;
    // Copies between sets are not recorded: they are made directly after the drain, so they read
    // sets that the pending writes have already reached.
    if (cn || !writes_carried(w, n)) {
        cmdq_direct_call();
        return S.vkUpdateDescriptorSets(device, n, w, cn, copies);
    }
    struct A {
        VkDevice device;
        uint32_t n;
        const VkWriteDescriptorSet* w;
    };
    // Sharing the ring with binds and draws keeps the order: the worker updates the sets after the
    // records made before and ahead of those that follow. The executor passes no copies, because
    // cn is 0 on this path.
    auto r = reserve<A>(
        +[](void* p) {
            auto& a = *static_cast<A*>(p);
            S.vkUpdateDescriptorSets(a.device, a.n, a.w, 0, nullptr);
        },
        writes_bytes(w, n));
    new (r.a) A{device, n, nullptr};
    r.a->w = put_writes(r, w, n);
    cmdq_commit();
}

// --- The table of wrapped entries ---

struct Wrapped {
    const char* name;
    // The slot in gfx::vk_entry_points that callers go through. It is the address of the slot and
    // not of a function, so it stays valid when a later load changes the table's contents.
    PFN_vkVoidFunction* live;
    // The slot of the same member in S, where the replaced pointer is kept for the wrapper and its
    // executor.
    PFN_vkVoidFunction* saved;
    PFN_vkVoidFunction wrapper;
    bool records;
};

// Takes the same member M from both tables, so a pointer cannot be saved into another entry's
// slot. The casts drop the real function type; the assertion is what stops a wrapper with a
// different signature.
template <auto M, class Fn> Wrapped wrapped(const char* name, Fn fn, bool records) {
    using Slot = std::remove_reference_t<decltype(S.*M)>;
    static_assert(std::is_same_v<Slot, Fn>, "the wrapper's signature is the entry point's");
    return {name, reinterpret_cast<PFN_vkVoidFunction*>(&(gfx::vk_entry_points.*M)),
            reinterpret_cast<PFN_vkVoidFunction*>(&(S.*M)), reinterpret_cast<PFN_vkVoidFunction>(fn),
            records};
}

#define REC(name) wrapped<&VkEntryPoints::name>(#name, scalar<&VkEntryPoints::name>, true)
// The cast gives function templates such as w_feedback<true> the entry point's type. A wrapper
// with a comma in its template arguments needs a second pair of parentheses, or the preprocessor
// would split it.
#define REC_WITH(name, fn) wrapped<&VkEntryPoints::name>(#name, static_cast<PFN_##name>(fn), true)
#define DRAIN(name) wrapped<&VkEntryPoints::name>(#name, drain<&VkEntryPoints::name>, false)

// In the order the swap visits them: the 72 recorded entries, then the 12 draining ones.
const std::vector<Wrapped>& named_wrappers() {
    // vkCmdDraw has to stay second, since install_cmdq_wrappers takes index 1 as its sample.
    static const std::vector<Wrapped> list = {
        REC(vkCmdBindPipeline),
        REC(vkCmdDraw),
        REC(vkCmdDrawIndexed),
        REC(vkCmdDispatch),
        REC(vkCmdDispatchIndirect),
        REC(vkCmdDrawIndirect),
        REC(vkCmdDrawIndexedIndirect),
        REC(vkCmdDrawIndirectCount),
        REC(vkCmdDrawIndexedIndirectCount),
        REC(vkCmdDrawIndirectByteCountEXT),
        REC(vkCmdEndRendering),
        REC(vkCmdResetQueryPool),
        REC(vkCmdEndQuery),
        REC(vkCmdBeginQuery),
        REC(vkCmdEndQueryIndexedEXT),
        REC(vkCmdBeginQueryIndexedEXT),
        REC(vkCmdWriteTimestamp),
        REC(vkCmdWriteTimestamp2),
        REC(vkCmdBindIndexBuffer),
        REC(vkCmdSetStencilWriteMask),
        REC(vkCmdSetStencilReference),
        REC(vkCmdSetStencilCompareMask),
        REC(vkCmdSetStencilTestEnable),
        REC(vkCmdSetStencilOp),
        REC(vkCmdSetRasterizerDiscardEnable),
        REC(vkCmdSetPrimitiveTopology),
        REC(vkCmdSetPrimitiveRestartEnable),
        REC(vkCmdSetLineWidth),
        REC(vkCmdSetFrontFace),
        REC(vkCmdSetDepthWriteEnable),
        REC(vkCmdSetDepthTestEnable),
        REC(vkCmdSetDepthCompareOp),
        REC(vkCmdSetDepthBoundsTestEnable),
        REC(vkCmdSetDepthBounds),
        REC(vkCmdSetDepthBiasEnable),
        REC(vkCmdSetDepthBias),
        REC(vkCmdSetCullMode),
        REC(vkCmdCopyQueryPoolResults),
        REC(vkCmdFillBuffer),
        REC(vkCmdEndDebugUtilsLabelEXT),
        REC(vkCmdSetCheckpointNV),
        REC(vkCmdWriteBufferMarkerAMD),
        REC_WITH(vkCmdSetBlendConstants, w_set_blend_constants),
        REC_WITH(vkCmdSetViewport, w_set_viewport),
        REC_WITH(vkCmdSetScissor, w_set_scissor),
        REC_WITH(vkCmdSetViewportWithCount, w_set_viewport_with_count),
        REC_WITH(vkCmdSetScissorWithCount, w_set_scissor_with_count),
        REC_WITH(vkCmdBindDescriptorSets, w_bind_descriptor_sets),
        REC_WITH(vkCmdPushDescriptorSetKHR, w_push_descriptor_set),
        REC_WITH(vkCmdPushConstants, w_push_constants),
        REC_WITH(vkCmdBindVertexBuffers2, w_bind_vertex_buffers2),
        REC_WITH(vkCmdPipelineBarrier2, w_pipeline_barrier2),
        REC_WITH(vkCmdPipelineBarrier, w_pipeline_barrier),
        REC_WITH(vkCmdBeginRendering, w_begin_rendering),
        REC_WITH(vkCmdCopyBuffer, w_copy_buffer),
        REC_WITH(vkCmdCopyImage, w_copy_image),
        REC_WITH(vkCmdBlitImage, w_blit_image),
        REC_WITH(vkCmdCopyBufferToImage, w_copy_buffer_to_image),
        REC_WITH(vkCmdCopyImageToBuffer, w_copy_image_to_buffer),
        REC_WITH(vkCmdCopyBufferToImage2,
                 (w_copy2<VkCopyBufferToImageInfo2, &VkEntryPoints::vkCmdCopyBufferToImage2>)),
        REC_WITH(vkCmdCopyImageToBuffer2,
                 (w_copy2<VkCopyImageToBufferInfo2, &VkEntryPoints::vkCmdCopyImageToBuffer2>)),
        REC_WITH(vkCmdClearAttachments, w_clear_attachments),
        REC_WITH(vkCmdClearColorImage, w_clear_color_image),
        REC_WITH(vkCmdClearDepthStencilImage, w_clear_depth_stencil_image),
        REC_WITH(vkCmdUpdateBuffer, w_update_buffer),
        REC_WITH(vkCmdResolveImage, w_resolve_image),
        REC_WITH(vkCmdBeginDebugUtilsLabelEXT, w_begin_label),
        REC_WITH(vkCmdBindTransformFeedbackBuffersEXT, w_bind_feedback_buffers),
        REC_WITH(vkCmdBeginTransformFeedbackEXT, w_feedback<true>),
        REC_WITH(vkCmdEndTransformFeedbackEXT, w_feedback<false>),
        REC_WITH(vkUpdateDescriptorSets, w_update_descriptor_sets),
        REC_WITH(vkCmdSetFragmentShadingRateKHR, w_set_fragment_shading_rate),
        DRAIN(vkBeginCommandBuffer),
        DRAIN(vkEndCommandBuffer),
        DRAIN(vkResetCommandBuffer),
        DRAIN(vkResetCommandPool),
        DRAIN(vkAllocateCommandBuffers),
        DRAIN(vkFreeCommandBuffers),
        DRAIN(vkQueueSubmit),
        DRAIN(vkQueueSubmit2),
        DRAIN(vkQueueWaitIdle),
        DRAIN(vkDeviceWaitIdle),
        DRAIN(vkTrimCommandPool),
        DRAIN(vkDestroyCommandPool),
    };
    return list;
}

// Every other device entry that records into a command buffer, ends the life of an object or a
// pool that a pending record may still name, or writes descriptor sets that a pending update
// may still write, drains before it runs: the layers above
// record extended dynamic state, vertex input, conditional rendering and the newer copies
// through the same table, and the worker must be done with the command buffer first.
constexpr std::string_view kDrainPrefixes[] = {
    "vkCmd", "vkDestroy", "vkFree", "vkReset", "vkQueue", "vkTrim", "vkUpdateDescriptorSetWithTemplate"};

// vkDestroyBuffer and vkQueuePresentKHR match, vkCreateBuffer does not. substr stops at the end of
// a shorter name, so names of any length can be tested.
bool drains_by_name(std::string_view name) {
    for (std::string_view p : kDrainPrefixes)
        if (name.substr(0, p.size()) == p) return true;
    return false;
}

// Built once from the full entry lists: each entry first gets a draining wrapper, then those
// without a listed prefix and those that named_wrappers already holds are left out.
const std::vector<Wrapped>& other_wrappers() {
    static const std::vector<Wrapped> list = [] {
        std::vector<Wrapped> all = {
#define VK_ENTRY(level, name) DRAIN(name),
#include "gfx/vulkan/vk_entry_list.inc"
#include "gfx/vulkan/vk_entry_list_newer.inc"
#undef VK_ENTRY
        };
        std::vector<Wrapped> kept;
        for (const Wrapped& w : all) {
            if (!drains_by_name(w.name)) continue;
            bool named = false;
            // An entry in both lists would be wrapped twice: the second pass would save the first
            // wrapper in S as if it were the driver's function, and the first wrapper would then
            // call itself without end.
            for (const Wrapped& n : named_wrappers())
                named = named || std::string_view(n.name) == w.name;
            if (!named) kept.push_back(w);
        }
        return kept;
    }();
    return list;
}

#undef REC
#undef REC_WITH
#undef DRAIN

// Saves the old pointer before the wrapper takes its place, so the wrapper has something to call.
// A null slot stays null, and callers that test for a missing entry still see it missing. A slot
// that already holds this wrapper is skipped: saving it would make S point at the wrapper itself.
void wrap(const Wrapped& w) {
    if (!*w.live || *w.live == w.wrapper) return;
    *w.saved = *w.live;
    *w.live = w.wrapper;
}

// Set by the first install, so that the load hook is registered a single time.
bool g_installed = false;

// A later table load puts the driver's pointers back; the wrappers go on top of them again.
void rewrap_after_load() {
    if (g_installed) install_cmdq_wrappers();
}

} // namespace

// A repeated call changes only the slots that no longer hold their wrapper, such as those a table
// load has overwritten.
bool install_cmdq_wrappers() {
    for (const Wrapped& w : named_wrappers())
        wrap(w);
    for (const Wrapped& w : other_wrappers())
        wrap(w);
    if (!g_installed) {
        g_installed = true;
        gfx::set_vk_table_load_hook(&rewrap_after_load);
    }
    // vkCmdDraw stands for the whole table here: after the loops its slot holds the wrapper unless
    // it was null.
    return gfx::vk_entry_points.vkCmdDraw == reinterpret_cast<PFN_vkCmdDraw>(named_wrappers()[1].wrapper);
}

bool cmdq_wrapped(const char* name, bool* records) {
    for (const auto* list : {&named_wrappers(), &other_wrappers()})
        for (const Wrapped& w : *list)
            if (std::string_view(w.name) == name) {
                // Written even when the slot is null and the result is false. For a name in
                // neither list records is left alone.
                if (records) *records = w.records;
                return *w.live == w.wrapper;
            }
    return false;
}

} // namespace zelk::nvn
