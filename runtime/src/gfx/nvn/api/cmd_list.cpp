// The command stream: record layout, the opcodes' names, the references a list keeps and its
// footprint gauge. Records are added by the writers (record/cmd_writers), which charge them.
#include "gfx/nvn/api/cmd_list.h"

#include "core/metrics.h"

#include <iterator>

namespace zelk::nvn {
namespace {

constexpr const char* kOpNames[] = {
#define QORN_COMMAND(Name, ...) #Name,
#include "gfx/nvn/api/commands.inc"
};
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
    capacity_gauge();
}

CmdList::~CmdList() {
    capacity_gauge().sub(static_cast<int64_t>(footprint));
}

void CmdList::seal_footprint() {
    footprint = bytes.capacity() + 8ull * refs.capacity();
    capacity_gauge().add(static_cast<int64_t>(footprint));
}

void add_ref(CmdList& list, Obj* object) {
    if (object) list.refs.push_back(Ref<Obj>::share(object));
}

void reserve_from_hints(CmdList& list, uint64_t byte_hint, uint64_t ref_hint) {
    if (byte_hint) list.bytes.reserve(byte_hint + byte_hint / 8);
    if (ref_hint) list.refs.reserve(ref_hint + ref_hint / 8);
}

} // namespace zelk::nvn
