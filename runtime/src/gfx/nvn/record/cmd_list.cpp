// The command stream: record layout, appends (charged through the recording command buffer),
// the references a list keeps and its footprint gauge.
#include "gfx/nvn/record/cmd_list.h"

#include "core/metrics.h"
#include "gfx/nvn/record/command_memory.h"

#include <iterator>

namespace zelk::nvn {
namespace {

constexpr const char* kOpNames[] = {
#define QORN_COMMAND(Name, ...) #Name,
#include "gfx/nvn/record/commands.inc"
};
// Names are looked up by opcode as index, so the table needs exactly one entry per opcode.
static_assert(std::size(kOpNames) == kOpCount);

GaugeCounter& capacity_gauge() {
    static GaugeCounter g("nvn.cmdlist.capacity_bytes");
    return g;
}

} // namespace

const char* opcode_name(uint32_t opcode) {
    return opcode < kOpCount ? kOpNames[opcode] : "?";
}

TextureViewDesc default_view() {
    TextureViewDesc v{};
    v.swizzle_r = 2;
    v.swizzle_g = 3;
    v.swizzle_b = 4;
    v.swizzle_a = 5;
    return v;
}

CmdList::CmdList() : Obj(kType) {
    // Constructs the shared gauge before the first list is complete, so at exit it outlives lists
    // with static storage.
    capacity_gauge();
}

CmdList::~CmdList() {
    capacity_gauge().sub(static_cast<int64_t>(footprint));
}

// Counts capacity, not size, at 8 bytes per reference slot. Each call adds the full footprint
// while the destructor subtracts it once, so seal a list once, after its last append.
void CmdList::seal_footprint() {
    footprint = bytes.capacity() + 8ull * refs.capacity();
    capacity_gauge().add(static_cast<int64_t>(footprint));
}

uint8_t* emplace_record(CmdList& list, uint16_t opcode, uint32_t size1, uint32_t size2) {
    if (list.owner) charge_command_memory(*list.owner, opcode, size2);
    // Both payloads are rounded up separately: 12 and 5 bytes give 8 + 16 + 8 = 32.
    const uint64_t size = 8 + align8(size1) + align8(size2);
    uint8_t* r = list.bytes.grow(size);
    const RecordHeader h{opcode, 0, static_cast<uint32_t>(size)};
    std::memcpy(r, &h, sizeof h);
    ++list.command_count;
    return r + 8;
}

void append(CmdList& list, uint16_t opcode, const void* payload1, uint32_t size1, const void* payload2,
            uint32_t size2) {
    uint8_t* p = emplace_record(list, opcode, size1, size2);
    if (payload1 && size1) std::memcpy(p, payload1, size1);
    if (payload2 && size2) std::memcpy(p + align8(size1), payload2, size2);
}

void append_command(CmdList& list, uint16_t opcode, const void* payload1_8, const void* payload2,
                    uint32_t size2) {
    append(list, opcode, payload1_8, 8, payload2, size2);
}

// Null is skipped, but duplicates are kept, each with its own reference.
void add_ref(CmdList& list, Obj* object) {
    if (object) list.refs.push_back(Ref<Obj>::share(object));
}

// Reserves an eighth more than the hint, so 800 becomes 900; a zero hint reserves nothing.
void reserve_from_hints(CmdList& list, uint64_t byte_hint, uint64_t ref_hint) {
    if (byte_hint) list.bytes.reserve(byte_hint + byte_hint / 8);
    if (ref_hint) list.refs.reserve(ref_hint + ref_hint / 8);
}

} // namespace zelk::nvn
