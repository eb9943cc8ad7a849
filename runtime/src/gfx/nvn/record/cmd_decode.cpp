// The decoder walks a table of field layouts, one row per opcode (two for SetRenderEnable,
// whose forms differ by size).
#include "gfx/nvn/record/cmd_decode.h"
#include "core/printf_format.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace zelk::nvn {
namespace {

// Payload 1 fields as "name@offset:type" separated by spaces; payload 2 as
// "arr:<count field>:<item size>:<item fields separated by commas>", "hex:<count field>" or "str".
struct Layout {
    uint16_t op;
    uint32_t size; // 0: any
    const char* p1;
    const char* p2;
};

constexpr Layout kLayouts[] = {
    {kOpNop, 0, "", ""},
    {kOpBindProgram, 0, "program@0:obj stages@8:u32", ""},
    {kOpBindBuffers, 0, "kind@0:u32 stage@4:u32 first@8:u32 n@12:u32", "arr:n:16:address@0:x64,size@8:x64"},
    {kOpBindTextures, 0, "stage@0:u32 first@4:u32 n@8:u32", "arr:n:8:handle@0:x64"},
    {kOpBindImages, 0, "stage@0:u32 first@4:u32 n@8:u32", "arr:n:8:handle@0:x64"},
    {kOpBindVertexAttribs, 0, "n@0:u32", "arr:n:4:state@0:x32"},
    {kOpBindVertexStreams, 0, "n@0:u32", "arr:n:8:state@0:x64"},
    {kOpBindBlend, 0, "state@0:state size@24:u64", ""},
    {kOpBindColor, 0, "state@0:state size@24:u64", ""},
    {kOpBindChannelMask, 0, "state@0:state size@24:u64", ""},
    {kOpBindDepthStencil, 0, "state@0:state size@24:u64", ""},
    {kOpBindPolygon, 0, "state@0:state size@24:u64", ""},
    {kOpBindMultisample, 0, "state@0:state size@24:u64", ""},
    {kOpSetTexturePool, 0, "pool@0:obj", ""},
    {kOpSetSamplerPool, 0, "pool@0:obj", ""},
    {kOpSetViewports, 0, "first@0:u32 n@4:u32", "arr:n:16:x@0:f32,y@4:f32,w@8:f32,h@12:f32"},
    {kOpSetScissors, 0, "first@0:u32 n@4:u32", "arr:n:16:x@0:i32,y@4:i32,w@8:i32,h@12:i32"},
    {kOpSetDepthRanges, 0, "first@0:u32 n@4:u32", "arr:n:8:near@0:f32,far@4:f32"},
    {kOpSetDepthBounds, 0, "enable@0:u32 min@4:f32 max@8:f32", ""},
    {kOpSetStencil, 0, "which@0:u32 face@4:u32 value@8:u32", ""},
    {kOpSetBlendColor, 0, "r@0:f32 g@4:f32 b@8:f32 a@12:f32", ""},
    {kOpSetPointSize, 0, "size@0:f32", ""},
    {kOpSetLineWidth, 0, "width@0:f32", ""},
    {kOpSetPolygonOffsetClamp, 0, "factor@0:f32 units@4:f32 clamp@8:f32", ""},
    {kOpSetAlphaRef, 0, "ref@0:f32", ""},
    {kOpSetSampleMask, 0, "mask@0:u32", ""},
    {kOpSetRasterizerDiscard, 0, "enable@0:u32", ""},
    {kOpSetDepthClamp, 0, "enable@0:u32", ""},
    {kOpSetPrimitiveRestart, 0, "enable@0:u32 index@4:u32", ""},
    {kOpSetPatchSize, 0, "size@0:u32", ""},
    {kOpSetTessLevels, 0, "which@0:u32 l0@4:f32 l1@8:f32 l2@12:f32 l3@16:f32", ""},
    {kOpSetRenderEnable, 16, "enable@0:u32", ""},
    {kOpSetRenderEnable, 24, "mode@0:u32 counter@8:x64", ""},
    {kOpSetRenderTargets, 0,
     "n@0:u32 c0@8:target c1@80:target c2@152:target c3@224:target c4@296:target c5@368:target c6@440:target "
     "c7@512:target depth@584:target",
     ""},
    {kOpSetCoverageModulationTable, 0,
     "t0@8:f32 t1@12:f32 t2@16:f32 t3@20:f32 t4@24:f32 t5@28:f32 t6@32:f32 t7@36:f32 t8@40:f32 t9@44:f32 "
     "t10@48:f32 t11@52:f32 t12@56:f32 t13@60:f32 t14@64:f32 t15@68:f32",
     ""},
    {kOpSetConservativeRaster, 0, "enable@0:u32", ""},
    {kOpDrawArrays, 0, "mode@0:u32 first@4:u32 count@8:u32 base_instance@12:u32 instances@16:u32", ""},
    {kOpDrawElements, 0,
     "mode@0:u32 type@4:u32 count@8:u32 instances@12:u32 base_vertex@16:i32 base_instance@20:u32 "
     "index@24:x64",
     ""},
    {kOpDrawIndirect, 0,
     "mode@0:u32 type@4:x32 from_buffer@8:u32 max_draws@12:u32 stride@16:u64 index@24:x64 indirect@32:x64 "
     "count_buffer@40:x64",
     ""},
    {kOpDrawTexture, 0,
     "handle@0:x64 dx@8:f32 dy@12:f32 dw@16:f32 dh@20:f32 sx@24:f32 sy@28:f32 sw@32:f32 sh@36:f32", ""},
    {kOpClearColor, 0, "index@0:u32 kind@4:u32 mask@8:u32 c0@16:x32 c1@20:x32 c2@24:x32 c3@28:x32", ""},
    {kOpClearDepthStencil, 0, "depth@0:f32 depth_mask@4:u32 stencil@8:u32 stencil_mask@12:u32", ""},
    {kOpClearTexture, 0,
     "texture@0:obj view@8:view has_view@60:u32 kind@64:u32 region@68:region has_region@92:u32 mask@96:u32 "
     "c0@100:x32 c1@104:x32 c2@108:x32 c3@112:x32",
     ""},
    {kOpClearBuffer, 0, "address@0:x64 size@8:x64 value@16:x32", ""},
    {kOpCopyBufferToBuffer, 0, "src@0:x64 dst@8:x64 size@16:x64 flags@24:u32", ""},
    {kOpCopyBufferToTexture, 0,
     "buffer@0:x64 texture@8:obj view@16:view has_view@68:u32 flags@72:u32 region@76:region "
     "has_region@100:u32 "
     "row_stride@112:i64 image_stride@120:i64",
     ""},
    {kOpCopyTextureToBuffer, 0,
     "buffer@0:x64 texture@8:obj view@16:view has_view@68:u32 flags@72:u32 region@76:region "
     "has_region@100:u32 "
     "row_stride@112:i64 image_stride@120:i64",
     ""},
    {kOpCopyTextureToTexture, 0,
     "src@0:obj src_view@8:view src_has_view@60:u32 flags@64:u32 src_region@68:region src_has_region@92:u32 "
     "dst@104:obj dst_view@112:view dst_has_view@164:u32 dst_region@172:region dst_has_region@196:u32",
     ""},
    {kOpDownsample, 0, "src@0:obj dst@8:obj src_view@16:view dst_view@68:view views@120:u32", ""},
    {kOpUpdateUniformBuffer, 0, "buffer@0:x64 buffer_size@8:x64 offset@16:x64 n@24:u64", "hex:n"},
    {kOpDispatch, 0, "x@0:u32 y@4:u32 z@8:u32", ""},
    {kOpDispatchIndirect, 0, "indirect@0:x64", ""},
    {kOpReportCounter, 0, "counter@0:u32 address@8:x64", ""},
    {kOpReportValue, 0, "value@0:u32 address@8:x64", ""},
    {kOpResetCounter, 0, "counter@0:u32", ""},
    {kOpBarrier, 0, "bits@0:x64", ""},
    {kOpFenceSync, 0, "sync@0:obj condition@8:u32 flags@12:u32", ""},
    {kOpWaitSync, 0, "sync@0:obj", ""},
    {kOpSignalEvent, 0, "event@0:obj mode@8:u32 location@12:u32 flags@16:u32 value@20:u32", ""},
    {kOpWaitEvent, 0, "event@0:obj mode@8:u32 value@12:u32", ""},
    {kOpCallCommands, 0, "n@0:u32", "arr:n:8:handle@0:x64"},
    {kOpDiscardColor, 0, "index@0:u32", ""},
    {kOpDiscardDepthStencil, 0, "", ""},
    {kOpResolveDepth, 0, "", ""},
    {kOpBeginXfb, 0, "control@8:x64", ""},
    {kOpEndXfb, 0, "control@8:x64", ""},
    {kOpPauseXfb, 0, "control@8:x64", ""},
    {kOpResumeXfb, 0, "control@8:x64", ""},
    {kOpDrawXfb, 0, "mode@0:u32 control@8:x64", ""},
    {kOpPushDebugGroup, 0, "domain@0:u32", "str"},
    {kOpPopDebugGroup, 0, "domain@0:u32", ""},
    {kOpEvaluateDlss, 0, "eval@0:obj", ""},
    {kOpPushConstants, 0, "kind@0:u32 slot@4:u32 offset@8:u32 n@12:u32 deferred@16:x64", "hex:n"},
};

const Layout* layout_of(uint16_t op, uint32_t size) {
    for (const Layout& l : kLayouts)
        if (l.op == op && (l.size == 0 || l.size == size)) return &l;
    return nullptr;
}

struct Out {
    std::string s;
    void f(const char* fmt, ...) QORN_PRINTF_FORMAT(2, 3) {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        s += buf;
    }
};

struct Ctx {
    const Ref<Obj>* refs;
    size_t ref_count;
};

template <class T> T rd(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void put_obj(Out& o, const Ctx& c, uint64_t v) {
    if (!v) return o.f("null");
    for (size_t i = 0; i < c.ref_count; ++i)
        if (reinterpret_cast<uint64_t>(c.refs[i].get()) == v) return o.f("ref%zu", i);
    o.f("0x%" PRIx64, v);
}

void put_view(Out& o, const uint8_t* p) {
    o.f("{flags=%u,%u,%u,%u,%u,%u levels=%d,%d layers=%d,%d format=%u swizzle=%u,%u,%u,%u ds=%u target=%u}",
        p[0], p[1], p[2], p[3], p[4], p[5], rd<int32_t>(p + 8), rd<int32_t>(p + 12), rd<int32_t>(p + 16),
        rd<int32_t>(p + 20), rd<uint32_t>(p + 24), rd<uint32_t>(p + 28), rd<uint32_t>(p + 32),
        rd<uint32_t>(p + 36), rd<uint32_t>(p + 40), rd<uint32_t>(p + 44), rd<uint32_t>(p + 48));
}

void put_value(Out& o, const Ctx& c, std::string_view type, const uint8_t* p) {
    if (type == "u32") return o.f("%u", rd<uint32_t>(p));
    if (type == "i32") return o.f("%d", rd<int32_t>(p));
    if (type == "x32") return o.f("0x%x", rd<uint32_t>(p));
    if (type == "f32") return o.f("%g", static_cast<double>(rd<float>(p)));
    if (type == "u64") return o.f("%" PRIu64, rd<uint64_t>(p));
    if (type == "i64") return o.f("%" PRId64, rd<int64_t>(p));
    if (type == "x64") return o.f("0x%" PRIx64, rd<uint64_t>(p));
    if (type == "obj") return put_obj(o, c, rd<uint64_t>(p));
    if (type == "view") return put_view(o, p);
    if (type == "region")
        return o.f("{%d,%d,%d,%d,%d,%d}", rd<int32_t>(p), rd<int32_t>(p + 4), rd<int32_t>(p + 8),
                   rd<int32_t>(p + 12), rd<int32_t>(p + 16), rd<int32_t>(p + 20));
    if (type == "target") {
        o.f("{");
        put_obj(o, c, rd<uint64_t>(p));
        o.f(" has_view=%u view=", rd<uint32_t>(p + 60));
        put_view(o, p + 8);
        return o.f("}");
    }
    if (type == "state") { // the state's bytes, as many as the size field at +24 says
        const uint64_t n = rd<uint64_t>(p + 24);
        for (uint64_t i = 0; i < n && i < 24; ++i)
            o.f("%02x", p[i]);
        return;
    }
    o.f("?");
}

// Walks "name@offset:type" items separated by sep; returns the value of the field named want.
template <class F> void each_field(std::string_view spec, char sep, F&& f) {
    while (!spec.empty()) {
        size_t end = spec.find(sep);
        std::string_view item = spec.substr(0, end);
        spec = end == std::string_view::npos ? std::string_view{} : spec.substr(end + 1);
        if (item.empty()) continue;
        const size_t at = item.find('@'), colon = item.find(':');
        const std::string_view name = item.substr(0, at);
        const uint32_t offset = static_cast<uint32_t>(
            std::strtoul(std::string(item.substr(at + 1, colon - at - 1)).c_str(), nullptr, 10));
        f(name, offset, item.substr(colon + 1));
    }
}

uint64_t count_field(std::string_view spec, std::string_view want, const uint8_t* p1) {
    uint64_t v = 0;
    each_field(spec, ' ', [&](std::string_view name, uint32_t offset, std::string_view type) {
        if (name == want) v = type == "u64" ? rd<uint64_t>(p1 + offset) : rd<uint32_t>(p1 + offset);
    });
    return v;
}

uint32_t p1_size(uint16_t op, uint32_t record) {
    // Payload 1's size by opcode: what the record has beyond payload 2.
    switch (op) {
    case kOpBindBuffers:
    case kOpBindTextures:
    case kOpBindImages:
        return 16;
    case kOpBindVertexAttribs:
    case kOpBindVertexStreams:
    case kOpSetViewports:
    case kOpSetScissors:
    case kOpSetDepthRanges:
    case kOpCallCommands:
    case kOpPushDebugGroup:
        return 8;
    case kOpUpdateUniformBuffer:
        return 32;
    case kOpPushConstants:
        return 24;
    default:
        return record - 8;
    }
}

void decode_one(Out& o, const Ctx& c, size_t at, const RecordHeader& h, const uint8_t* rec) {
    o.f("%04zx %s %u", at, opcode_name(h.opcode), h.size);
    const Layout* l = layout_of(h.opcode, h.size);
    if (!l) return o.f(" ?\n");
    const uint8_t* p1 = rec + 8;
    each_field(l->p1, ' ', [&](std::string_view name, uint32_t offset, std::string_view type) {
        o.f(" %.*s=", static_cast<int>(name.size()), name.data());
        put_value(o, c, type, p1 + offset);
    });
    const uint32_t s1 = p1_size(h.opcode, h.size);
    const uint8_t* p2 = p1 + align8(s1);
    const size_t avail = h.size - 8 - align8(s1);
    std::string_view p2spec = l->p2;
    if (p2spec == "str") {
        o.f(" label=\"%.*s\"", static_cast<int>(strnlen(reinterpret_cast<const char*>(p2), avail)), p2);
    } else if (p2spec.substr(0, 4) == "hex:") {
        uint64_t n = count_field(l->p1, p2spec.substr(4), p1);
        if (n > avail) n = avail;
        o.f(" data=");
        for (uint64_t i = 0; i < n; ++i)
            o.f("%02x", p2[i]);
    } else if (p2spec.substr(0, 4) == "arr:") {
        std::string_view rest = p2spec.substr(4);
        const std::string_view count_name = rest.substr(0, rest.find(':'));
        rest = rest.substr(rest.find(':') + 1);
        const uint32_t item = static_cast<uint32_t>(
            std::strtoul(std::string(rest.substr(0, rest.find(':'))).c_str(), nullptr, 10));
        rest = rest.substr(rest.find(':') + 1);
        const uint64_t n = count_field(l->p1, count_name, p1);
        for (uint64_t i = 0; i < n && (i + 1) * item <= avail; ++i) {
            o.f(" [");
            bool first = true;
            each_field(rest, ',', [&](std::string_view name, uint32_t offset, std::string_view type) {
                o.f("%s%.*s=", first ? "" : " ", static_cast<int>(name.size()), name.data());
                first = false;
                put_value(o, c, type, p2 + i * item + offset);
            });
            o.f("]");
        }
    }
    o.f("\n");
}

} // namespace

std::string decode_records(const uint8_t* bytes, size_t size, const Ref<Obj>* refs, size_t ref_count) {
    Out o;
    const Ctx c{refs, ref_count};
    size_t at = 0;
    while (at + sizeof(RecordHeader) <= size) {
        const RecordHeader h = rd<RecordHeader>(bytes + at);
        if (h.size < sizeof h || h.size % 8 || at + h.size > size) {
            o.f("%04zx bad record size %u\n", at, h.size);
            break;
        }
        decode_one(o, c, at, h, bytes + at);
        at += h.size;
    }
    return o.s;
}

std::string decode_cmd_list(const CmdList& list) {
    return decode_records(list.bytes.data(), list.bytes.size(), list.refs.data(), list.refs.size());
}

} // namespace zelk::nvn
