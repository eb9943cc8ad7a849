#pragma once
// The recorded commands as types, expanded from commands.inc: the opcode enum, one payload
// struct per command (cmd::DrawArrays and so on, with its opcode, its fixed size and the item of
// its variable part) and the field kinds the decoder prints. The structs are the record layout:
// the writers fill them by name, the handlers read them by name, and the sizes the record table
// gives are checked below.
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace zelk::nvn {

// Shared sub-records of the payloads.
struct TextureViewDesc {
    uint8_t has_levels, has_layers, has_format, has_swizzle, has_depth_stencil_mode, has_target;
    uint8_t zero[2];
    int32_t base_level, num_levels, min_layer, num_layers;
    uint32_t format;
    uint32_t swizzle_r, swizzle_g, swizzle_b, swizzle_a;
    uint32_t depth_stencil_mode;
    uint32_t target;
};
static_assert(sizeof(TextureViewDesc) == 52);

struct CopyRegion {
    int32_t x, y, z, width, height, depth;
};
static_assert(sizeof(CopyRegion) == 24);

#pragma pack(push, 4)
struct TargetDesc {
    uint64_t texture;
    TextureViewDesc view;
    uint32_t has_view;
    uint8_t zero[8];
};
#pragma pack(pop)
static_assert(sizeof(TargetDesc) == 72);

// The kinds of payload fields: the stored type, and how the decoder prints it (x: hex; obj: a
// back-end object the list keeps a reference to; state: a state object's bytes, as many as the
// u64 after them says; pad: zero bytes, not printed).
namespace field_kind {
struct u32 {
    using T = uint32_t;
};
struct i32 {
    using T = int32_t;
};
struct x32 {
    using T = uint32_t;
};
struct f32 {
    using T = float;
};
struct u64 {
    using T = uint64_t;
};
struct i64 {
    using T = int64_t;
};
struct x64 {
    using T = uint64_t;
};
struct obj {
    using T = uint64_t;
};
struct view {
    using T = TextureViewDesc;
};
struct region {
    using T = CopyRegion;
};
struct target {
    using T = TargetDesc;
};
struct state {
    using T = uint8_t[24];
};
struct pad4 {
    using T = uint32_t;
};
struct pad8 {
    using T = uint64_t;
};
} // namespace field_kind

enum Op : uint16_t {
#define QORN_COMMAND(Name, ...) kOp##Name,
#include "gfx/nvn/api/commands.inc"
    kOpCount
};
static_assert(kOpCount == 72, "72 opcodes");

// How a command's variable payload is read.
enum class Tail : uint8_t { kNone, kItems, kBytes, kText, kBlock };

namespace cmd {

#define FIELD(kind, name) field_kind::kind::T name;
#define FIELDS(kind, name, n) field_kind::kind::T name[n];
#define QORN_ITEM(Item, fields)                                                                              \
    struct Item {                                                                                            \
        fields                                                                                               \
    };
#define NO_TAIL                                                                                              \
    static constexpr Tail kTail = Tail::kNone;                                                               \
    using Item = void;
#define ITEMS(count, ItemType)                                                                               \
    static constexpr Tail kTail = Tail::kItems;                                                              \
    using Item = ItemType;
#define BYTES(count)                                                                                         \
    static constexpr Tail kTail = Tail::kBytes;                                                              \
    using Item = uint8_t;
#define TEXT                                                                                                 \
    static constexpr Tail kTail = Tail::kText;                                                               \
    using Item = char;
#define BLOCK(ItemType)                                                                                      \
    static constexpr Tail kTail = Tail::kBlock;                                                              \
    using Item = ItemType;
#define QORN_COMMAND(Name, fields, tail, ...)                                                                \
    struct Name {                                                                                            \
        fields static constexpr Op kOp = kOp##Name;                                                          \
        tail                                                                                                 \
    };
#define QORN_SHORT_FORM(Name, Form, fields)                                                                  \
    struct Form {                                                                                            \
        fields static constexpr Op kOp = kOp##Name;                                                          \
        static constexpr Tail kTail = Tail::kNone;                                                           \
        using Item = void;                                                                                   \
    };
#include "gfx/nvn/api/commands.inc"

} // namespace cmd

// Payload 1's size: 0 for the commands without fields.
template <class C> constexpr uint32_t payload_size() {
    return std::is_empty_v<C> ? 0 : static_cast<uint32_t>(sizeof(C));
}
// Where payload 2 starts, from the payload's start.
template <class C> constexpr uint32_t tail_offset() {
    return (payload_size<C>() + 7) & ~7u;
}

// The record sizes of the fixed commands (header included), as the stream's table gives them.
static_assert(payload_size<cmd::BindProgram>() + 8 == 24);
static_assert(payload_size<cmd::BindBlend>() + 8 == 40);
static_assert(payload_size<cmd::SetRenderEnable>() + 8 == 24);
static_assert(payload_size<cmd::SetRenderEnableOn>() + 8 == 16);
static_assert(payload_size<cmd::SetRenderTargets>() + 8 == 664);
static_assert(tail_offset<cmd::SetCoverageModulationTable>() + sizeof(cmd::ModulationTable) + 8 == 80);
static_assert(payload_size<cmd::DrawArrays>() + 8 == 32);
static_assert(payload_size<cmd::DrawElements>() + 8 == 40);
static_assert(payload_size<cmd::DrawIndirect>() + 8 == 56);
static_assert(payload_size<cmd::DrawTexture>() + 8 == 48);
static_assert(payload_size<cmd::ClearTexture>() + 8 == 128);
static_assert(payload_size<cmd::CopyBufferToTexture>() + 8 == 136);
static_assert(payload_size<cmd::CopyTextureToTexture>() + 8 == 216);
static_assert(payload_size<cmd::Downsample>() + 8 == 136);
static_assert(payload_size<cmd::SignalEvent>() + 8 == 40);
static_assert(payload_size<cmd::WaitEvent>() + 8 == 40);
static_assert(payload_size<cmd::DiscardDepthStencil>() == 0);
static_assert(offsetof(cmd::CopyBufferToTexture, row_stride) == 112);
static_assert(offsetof(cmd::CopyTextureToTexture, dst) == 104);
static_assert(offsetof(cmd::ClearTexture, c) == 100);
static_assert(tail_offset<cmd::BindBuffers>() == 16 && tail_offset<cmd::UpdateUniformBuffer>() == 32 &&
              tail_offset<cmd::PushConstants>() == 24 && tail_offset<cmd::SetViewports>() == 8);

} // namespace zelk::nvn
