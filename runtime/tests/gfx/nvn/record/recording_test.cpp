// The recording entry points as a game calls them: each call's record decoded back, its
// charge, and the calls that record nothing.
#include "gfx/nvn/api/nvn_program.h"
#include "gfx/nvn/pipelines/bound_programs.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/record/cmd_decode.h"
#include "gfx/nvn/record/command_buffer.h"
#include "gfx/nvn/record/command_memory.h"
#include "gfx/nvn/record/texture_prefetch.h"
#include "gfx/support/nvn_support.h"
#include "gfx/support/texture_support.h"
#include "gfx/vulkan/vk_device.h"
#include "guest/lifted_functions.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace zelk::nvn;
using nvn_test::at;
using nvn_test::GameStruct;

namespace {

// An object with nothing but a type tag. The recording calls tell textures, syncs, events and
// pools apart by that tag, so a bare one is enough to show both an accepted object (ref0 in the
// record) and one of the wrong kind (null, or no record at all).
struct Thing : Obj {
    explicit Thing(uint32_t type) : Obj(type) {}
};

// Drops the thread's pending request without running callbacks.
void drop_pending() {
    // Works on the request in place. The buffer is released before the reset, because assigning a
    // fresh PendingRequest overwrites the pointer and the reference could no longer be given back.
    PendingRequest& p = pending_request();
    release_obj(p.buffer);
    p = PendingRequest{};
    // The due flag is kept apart from the request, so it has to be cleared with it; left set, it
    // would announce a callback for a request that is now empty.
    callback_due() = false;
}

// A command buffer made through the thunks, with 64 KiB of command and 4 KiB of control memory.
struct Recorder {
    // The address of s is what the calls take as the command buffer. One guest context serves all
    // calls of a Recorder, so register contents carry over from call to call.
    GameStruct s;
    GuestContext c{};
    Recorder() {
        nvn_test::install_procs();
        EXPECT_EQ(call("nvnCommandBufferInitialize", {0}), 1u);
        // The block is 1 << 20 bytes at offset 0x100000, large enough that the record table never
        // fills it. A test that wants an overflow adds a small block of its own afterwards, and
        // that one becomes the block in use.
        call("nvnCommandBufferAddCommandMemory", {0, 0x100000, 1 << 20});
        call("nvnCommandBufferAddControlMemory", {0x200000, 4096});
    }
    // The pending request goes first: Finalize is an entry point too, and a leftover request must
    // neither run a callback there nor keep its reference on the buffer after the struct has
    // dropped its own.
    ~Recorder() {
        drop_pending();
        call("nvnCommandBufferFinalize");
    }
    // Arguments after the command buffer.
    uint64_t call(const char* name, std::initializer_list<uint64_t> args = {},
                  std::initializer_list<float> floats = {}) {
        // The explicit vectors select the overload below. A vector does not convert back to an
        // initializer_list, so the call cannot come back to this function.
        return call(name, std::vector<uint64_t>(args), std::vector<float>(floats));
    }
    uint64_t call(const char* name, const std::vector<uint64_t>& args, const std::vector<float>& floats) {
        // The command buffer's address is put in front as the first integer argument. Floats stay
        // in a list of their own, so a float between two integers in a signature does not shift
        // the integers.
        std::vector<uint64_t> all{at(&s)};
        all.insert(all.end(), args.begin(), args.end());
        return nvn_test::call_with(c, name, all, floats);
    }
    // Looks the object up anew on each use and dereferences it unchecked, so it is valid only
    // between the constructor's Initialize and the destructor's Finalize; after Finalize the
    // lookup gives null.
    CommandBuffer& cb() { return *handle_obj<CommandBuffer>(at(&s)); }
    CmdList& list() { return *cb().list; }
    // The list's records without their offsets.
    std::vector<std::string> records() {
        std::vector<std::string> out;
        std::istringstream in(decode_cmd_list(list()));
        // Cuts each line after its first space, which removes the offset in front of the record's
        // name and leaves text such as "DrawArrays 32 mode=4 ...". Lines of five characters or
        // fewer are left out. A longer line without a space would be kept whole, since npos + 1
        // wraps to 0.
        for (std::string line; std::getline(in, line);)
            if (line.size() > 5) out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }
};

// A copy in guest memory: the entry points read only what lies there.
template <class T> const T* guest_copy(const std::vector<T>& v) {
    // Takes the bytes from the shared arena, aligned to 16, and does not give them back, so the
    // pointer may be used for the rest of the test without an owner.
    auto* g = reinterpret_cast<T*>(nvn_test::GuestArena::get().take(v.size() * sizeof(T), 16));
    std::copy(v.begin(), v.end(), g);
    return g;
}
// A bare braced list cannot deduce T, so this overload makes guest_copy({h, h}) mean 64-bit
// values. Other element types have to be named, as in guest_copy<uint8_t>({...}), which leaves
// this overload out of the choice.
const uint64_t* guest_copy(std::initializer_list<uint64_t> v) {
    return guest_copy(std::vector<uint64_t>(v));
}

// Seven game structs, each with an object attached. The program is a real Program, because binding
// one looks at fields of its own such as linked; for the others the type tag is enough.
struct Objects {
    GameStruct texture, texture2, sync, event, tpool, spool, program;
    Objects() {
        attach_obj(at(&texture), new Thing(kTypeTexture));
        attach_obj(at(&texture2), new Thing(kTypeTexture));
        attach_obj(at(&sync), new Thing(kTypeSync));
        attach_obj(at(&event), new Thing(kTypeEvent));
        attach_obj(at(&tpool), new Thing(kTypeTexturePool));
        attach_obj(at(&spool), new Thing(kTypeSamplerPool));
        attach_obj(at(&program), new Program());
    }
    // Detaching drops the reference each struct holds. It has to happen while the structs still
    // exist, since the object is found through the struct's address.
    ~Objects() {
        for (GameStruct* g : {&texture, &texture2, &sync, &event, &tpool, &spool, &program})
            detach_obj(at(g));
    }
};

// The objects in guest memory, as a game's structs are.
struct GuestObjects {
    // Built by placement new in the arena, aligned to 64, since SetRenderTargets refuses target
    // structs that lie outside guest memory. The arena owns the bytes, so the destructor below is
    // called by hand and nothing is deleted.
    Objects& o = *new (nvn_test::GuestArena::get().take(sizeof(Objects), 64)) Objects();
    ~GuestObjects() { o.~Objects(); }
};

// Lower-case digits without a prefix or padding, so callers write the "0x" themselves: 0xda7a
// gives "da7a". A 64-bit value needs at most 16 digits and a terminator, well within the 32
// characters.
std::string hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

// A device with nothing set up but the debug_utils flag, the one thing the debug-group calls need
// here in order to record. It is static because set_pipe_device is handed its address, which must
// stay valid as long as it is set.
zelk::gfx::Device& debug_utils_device() {
    static zelk::gfx::Device d;
    d.debug_utils = true;
    return d;
}

} // namespace

// Every recording entry point: the record the decoder reads back (its start) and the command
// bytes it costs; "" for the calls that record nothing and cost nothing.
TEST(RecordingEntryPoints, EveryCallGivesItsRecordAndCharge) {
    // Declared before the Recorder, so destroyed after it: the objects stay attached until the
    // command buffer whose lists refer to them has been finalized.
    GuestObjects guest_objects;
    Objects& o = guest_objects.o;
    const float f4[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    const float table[16] = {};
    const uint32_t color[4] = {0x3f800000, 0, 0x3f000000, 0x3f800000};
    // Written with the low byte 01 so that on a little-endian host the bytes in memory run 01 to
    // 08. A state of 8 bytes then decodes as 0102030405060708 and one of 4 bytes as 01020304,
    // which shows how much of the input each bind copies.
    const uint64_t blend = 0x0807060504030201ull;
    // Twenty-four different-enough bytes for the largest state bound here. Its record is still 40
    // bytes long, the same as for the 4- and 8-byte states.
    const uint8_t ms[24] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    const uint32_t attribs[3] = {0x11, 0x22, 0x33};
    const uint64_t streams[2] = {0x1000000010ull, 0x2000000020ull};
    // Address and size pairs of 16 bytes each, the layout the plural buffer binds read. A bind of
    // n of them costs 8 + 16 * n command bytes: 24 for one, 40 for two.
    const struct { uint64_t a, s; } ranges[2] = {{0x10000, 0x100}, {0x20000, 0x40}};
    // The handle list, and below it the uniform data, the target list and the view, are guest
    // copies and not locals, because CallCommands, UpdateUniformBuffer and SetRenderTargets refuse
    // to read such input from the runtime's own memory.
    const uint64_t* handles = guest_copy({0x100000001ull, 0x200000002ull});
    const float viewports[8] = {0, 0, 1280, 720, 0.5f, 0.25f, 64, 32};
    const int32_t scissors[4] = {-4, 8, 16, 16};
    const float ranges_f[2] = {0, 1};
    const int32_t region[6] = {1, 2, 0, 10, 10, 1};
    const uint8_t* data = guest_copy<uint8_t>({0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7});
    const char* label = "shadow pass";
    // Eight entries, because the row that asks for 12 targets is clamped to 8 and reads that many.
    // The second entry is a sync object, which does not count as a texture; the rest are null.
    const uint64_t* targets = guest_copy({at(&o.texture), at(&o.sync), 0, 0, 0, 0, 0, 0});
    const uint8_t* view = guest_copy<uint8_t>(std::vector<uint8_t>(16));
    const uint64_t* views = guest_copy({at(view), 0, 0, 0, 0, 0, 0, 0});
    // A deferred push records the address of the data, which differs from run to run, so the
    // expected text is built here. The record is 32 bytes long, which leaves no room for the 16
    // data bytes. The string must outlive the rows, as a Row keeps only a pointer to its
    // characters.
    const std::string deferred_pc =
        "PushConstants 32 kind=1 slot=2 offset=0 n=16 deferred=0x" + hex(at(data)) + " data=";
    const uint64_t T = at(&o.texture), T2 = at(&o.texture2);

    // One call and what it must leave behind. The struct stays an aggregate, so a row can stop
    // after the cost and get debug_utils = false.
    struct Row {
        const char* name;
        // Integer arguments after the command buffer. Some rows set bits above the low byte of a
        // flag on purpose: 0x101 must be read as 1 and 0x102 as 2, so only the low byte counts.
        std::vector<uint64_t> x;
        // Float arguments, kept apart from the integers. SetDepthBounds, for instance, has its
        // enable flag in x and its two bounds here.
        std::vector<float> v;
        // The number after the name is the size of the record in bytes, padded to a multiple of 8.
        // UpdateUniformBuffer with 6 data bytes gives 40 + 6 = 46, so 48.
        const char* record; // start of the decoded record, "" for none
        // Command bytes charged, which is not the record's own size: SetLineWidth makes a 16-byte
        // record but costs 8. CallCommands records and costs 0, so a cost of 0 does not imply an
        // empty list.
        uint64_t cost;
        // True for rows that run with a device whose debug_utils is on. The same PushDebugGroup
        // call appears with and without it, since without it nothing is recorded.
        bool debug_utils = false;
    };
    // Most costs are 8 plus the payload. Two viewports of 16 bytes cost 8 + 32 = 40, three
    // attributes of 4 bytes cost 8 + 12 = 20, and 6 uniform bytes round up to 8 and cost 16. Push
    // constants are cut to whole words and their slot and offset wrap: slot 9, offset 0x104 and
    // size 6 become slot 1, offset 4 and n=4, costing 12, while a size of 3 leaves nothing to
    // record.
    const Row rows[] = {
        {"nvnCommandBufferSetLineWidth", {}, {1.25f}, "SetLineWidth 16 width=1.25", 8},
        {"nvnCommandBufferSetPointSize", {}, {2.5f}, "SetPointSize 16 size=2.5", 8},
        {"nvnCommandBufferSetAlphaRef", {}, {0.5f}, "SetAlphaRef 16 ref=0.5", 8},
        {"nvnCommandBufferSetPolygonOffsetClamp",
         {},
         {1.5f, -2, 0.25f},
         "SetPolygonOffsetClamp 24 factor=1.5 units=-2 clamp=0.25",
         8},
        {"nvnCommandBufferSetDepthBounds",
         {0x101},
         {0.125f, 0.875f},
         "SetDepthBounds 24 enable=1 min=0.125 max=0.875",
         8},
        {"nvnCommandBufferSetRasterizerDiscard", {0x101}, {}, "SetRasterizerDiscard 16 enable=1", 8},
        {"nvnCommandBufferSetConservativeRasterEnable", {1}, {}, "SetConservativeRaster 16 enable=1", 8},
        {"nvnCommandBufferSetDepthClamp", {0x102}, {}, "SetDepthClamp 16 enable=2", 8},
        {"nvnCommandBufferSetSampleMask", {0xFFFF}, {}, "SetSampleMask 16 mask=65535", 8},
        {"nvnCommandBufferSetPatchSize", {3}, {}, "SetPatchSize 16 size=3", 8},
        {"nvnCommandBufferSetRenderEnable", {0x102}, {}, "SetRenderEnable 16 enable=2", 8},
        {"nvnCommandBufferSetRenderEnableConditional",
         {1, 0x90000},
         {},
         "SetRenderEnable 24 mode=1 counter=0x90000",
         8},
        {"nvnCommandBufferSetPrimitiveRestart",
         {1, 65535},
         {},
         "SetPrimitiveRestart 16 enable=1 index=65535",
         8},
        {"nvnCommandBufferSetInnerTessellationLevels",
         {at(f4)},
         {},
         "SetTessLevels 32 which=0 l0=0.25 l1=0.5 l2=0 l3=0",
         8},
        {"nvnCommandBufferSetOuterTessellationLevels",
         {at(f4)},
         {},
         "SetTessLevels 32 which=1 l0=0.25 l1=0.5 l2=0.75 l3=1",
         8},
        {"nvnCommandBufferSetInnerTessellationLevels", {0}, {}, "", 0},
        {"nvnCommandBufferSetBlendColor", {at(f4)}, {}, "SetBlendColor 24 r=0.25 g=0.5 b=0.75 a=1", 8},
        {"nvnCommandBufferSetBlendColor", {0}, {}, "", 0},
        {"nvnCommandBufferSetStencilRef", {3, 127}, {}, "SetStencil 24 which=0 face=3 value=127", 8},
        {"nvnCommandBufferSetStencilValueMask", {1, 15}, {}, "SetStencil 24 which=1 face=1 value=15", 8},
        {"nvnCommandBufferSetStencilMask", {2, 7}, {}, "SetStencil 24 which=2 face=2 value=7", 8},
        {"nvnCommandBufferBindCoverageModulationTable",
         {at(table)},
         {},
         "SetCoverageModulationTable 80 t0=0",
         8 + 64},
        {"nvnCommandBufferBindCoverageModulationTable", {0}, {}, "", 0},
        {"nvnCommandBufferSetViewport",
         {0, 0, 1280, 720},
         {},
         "SetViewports 32 first=0 n=1 [x=0 y=0 w=1280 h=720]",
         24},
        {"nvnCommandBufferSetViewports",
         {0, 2, at(viewports)},
         {},
         "SetViewports 48 first=0 n=2 [x=0 y=0 w=1280 h=720] [x=0.5 y=0.25 w=64 h=32]",
         40},
        {"nvnCommandBufferSetViewports", {0, 0, at(viewports)}, {}, "", 0},
        {"nvnCommandBufferSetViewports", {0, 2, 0}, {}, "", 0},
        {"nvnCommandBufferSetScissor",
         {static_cast<uint32_t>(-4), 8, 16, 16},
         {},
         "SetScissors 32 first=0 n=1 [x=-4 y=8 w=16 h=16]",
         24},
        {"nvnCommandBufferSetScissors",
         {1, 1, at(scissors)},
         {},
         "SetScissors 32 first=1 n=1 [x=-4 y=8 w=16 h=16]",
         24},
        {"nvnCommandBufferSetScissors", {1, static_cast<uint32_t>(-1), at(scissors)}, {}, "", 0},
        {"nvnCommandBufferSetDepthRange", {}, {0, 1}, "SetDepthRanges 24 first=0 n=1 [near=0 far=1]", 16},
        {"nvnCommandBufferSetDepthRanges",
         {0, 1, at(ranges_f)},
         {},
         "SetDepthRanges 24 first=0 n=1 [near=0 far=1]",
         16},
        {"nvnCommandBufferBindBlendState", {at(&blend)}, {}, "BindBlend 40 state=0102030405060708 size=8", 8},
        {"nvnCommandBufferBindColorState", {at(&blend)}, {}, "BindColor 40 state=01020304 size=4", 8},
        {"nvnCommandBufferBindChannelMaskState",
         {at(&blend)},
         {},
         "BindChannelMask 40 state=01020304 size=4",
         8},
        {"nvnCommandBufferBindDepthStencilState",
         {at(&blend)},
         {},
         "BindDepthStencil 40 state=0102030405060708 size=8",
         8},
        {"nvnCommandBufferBindPolygonState", {at(&blend)}, {}, "BindPolygon 40 state=01020304 size=4", 8},
        {"nvnCommandBufferBindMultisampleState",
         {at(ms)},
         {},
         "BindMultisample 40 state=090807060504030201000102030405060708090a0b0c0d0e size=24",
         8},
        {"nvnCommandBufferBindBlendState", {0}, {}, "", 0},
        {"nvnCommandBufferBindVertexAttribState",
         {3, at(attribs)},
         {},
         "BindVertexAttribs 32 n=3 [state=0x11] [state=0x22] [state=0x33]",
         8 + 12},
        {"nvnCommandBufferBindVertexAttribState", {0, at(attribs)}, {}, "", 0},
        {"nvnCommandBufferBindVertexStreamState",
         {2, at(streams)},
         {},
         "BindVertexStreams 32 n=2 [state=0x1000000010] [state=0x2000000020]",
         8 + 16},
        {"nvnCommandBufferBindProgram", {at(&o.program), 31}, {}, "BindProgram 24 program=ref0 stages=31", 8},
        {"nvnCommandBufferBindProgram", {at(&o.texture), 1}, {}, "BindProgram 24 program=null stages=1", 8},
        {"nvnCommandBufferSetTexturePool", {at(&o.tpool)}, {}, "SetTexturePool 16 pool=ref0", 8},
        {"nvnCommandBufferSetTexturePool", {at(&o.spool)}, {}, "SetTexturePool 16 pool=null", 8},
        {"nvnCommandBufferSetSamplerPool", {at(&o.spool)}, {}, "SetSamplerPool 16 pool=ref0", 8},
        {"nvnCommandBufferBindVertexBuffer",
         {0, 0x10000, 0x100},
         {},
         "BindBuffers 40 kind=0 stage=0 first=0 n=1 [address=0x10000 size=0x100]",
         24},
        {"nvnCommandBufferBindVertexBuffers",
         {1, 2, at(ranges)},
         {},
         "BindBuffers 56 kind=0 stage=0 first=1 n=2 [address=0x10000 size=0x100] [address=0x20000 size=0x40]",
         40},
        {"nvnCommandBufferBindUniformBuffer",
         {4, 2, 0x10000, 0x100},
         {},
         "BindBuffers 40 kind=1 stage=4 first=2 n=1 [address=0x10000 size=0x100]",
         24},
        {"nvnCommandBufferBindUniformBuffers",
         {4, 2, 2, at(ranges)},
         {},
         "BindBuffers 56 kind=1 stage=4 first=2 n=2",
         40},
        {"nvnCommandBufferBindUniformBuffersDeferred",
         {4, 2, 2, at(ranges)},
         {},
         "BindBuffers 56 kind=1 stage=4 first=2 n=2",
         40},
        {"nvnCommandBufferBindStorageBuffer",
         {1, 0, 0x10000, 0x100},
         {},
         "BindBuffers 40 kind=2 stage=1 first=0 n=1",
         24},
        {"nvnCommandBufferBindStorageBuffers", {1, 0, 0, at(ranges)}, {}, "", 0},
        {"nvnCommandBufferBindStorageBuffersDeferred",
         {1, 0, 1, at(ranges)},
         {},
         "BindBuffers 40 kind=2 stage=1 first=0 n=1",
         24},
        {"nvnCommandBufferBindTransformFeedbackBuffer",
         {0, 0x10000, 0x100},
         {},
         "BindBuffers 40 kind=3 stage=0 first=0 n=1",
         24},
        {"nvnCommandBufferBindTransformFeedbackBuffers",
         {0, 2, at(ranges)},
         {},
         "BindBuffers 56 kind=3 stage=0 first=0 n=2",
         40},
        {"nvnCommandBufferBindTexture",
         {4, 1, 0x100000001ull},
         {},
         "BindTextures 32 stage=4 first=1 n=1 [handle=0x100000001]",
         16},
        {"nvnCommandBufferBindTextures",
         {4, 1, 2, at(handles)},
         {},
         "BindTextures 40 stage=4 first=1 n=2 [handle=0x100000001] [handle=0x200000002]",
         24},
        {"nvnCommandBufferBindTextures", {4, 1, 0, at(handles)}, {}, "", 0},
        {"nvnCommandBufferBindTexturesDeferred",
         {4, 1, 1, at(handles)},
         {},
         "BindTextures 32 stage=4 first=1 n=1",
         16},
        {"nvnCommandBufferBindImage",
         {5, 0, 0x300000003ull},
         {},
         "BindImages 32 stage=5 first=0 n=1 [handle=0x300000003]",
         16},
        {"nvnCommandBufferBindImages", {5, 0, 1, at(handles)}, {}, "BindImages 32 stage=5 first=0 n=1", 16},
        {"nvnCommandBufferBindImagesDeferred", {5, 0, 2, 0}, {}, "", 0},
        // Colours: a texture with a view, then a sync handle (no texture); depth without a view.
        {"nvnCommandBufferSetRenderTargets",
         {2, at(targets), at(views), T2, 0},
         {},
         "SetRenderTargets 664 n=2 c0={ref0 has_view=1",
         8},
        {"nvnCommandBufferSetRenderTargets",
         {12, at(targets), 0, 0, 0},
         {},
         "SetRenderTargets 664 n=8 c0={ref0 has_view=0",
         8},
        {"nvnCommandBufferSetRenderTargets",
         {static_cast<uint32_t>(-1), at(targets), 0, T2, 0},
         {},
         "SetRenderTargets 664 n=0 c0={null has_view=0",
         8},
        {"nvnCommandBufferDrawArrays",
         {4, 0, 3},
         {},
         "DrawArrays 32 mode=4 first=0 count=3 base_instance=0 instances=1",
         8},
        {"nvnCommandBufferDrawArraysInstanced",
         {4, 0, 3, 2, 5},
         {},
         "DrawArrays 32 mode=4 first=0 count=3 base_instance=2 instances=5",
         8},
        {"nvnCommandBufferDrawElements",
         {4, 2, 6, 0x50000},
         {},
         "DrawElements 40 mode=4 type=2 count=6 instances=1 base_vertex=0 base_instance=0 index=0x50000",
         8},
        {"nvnCommandBufferDrawElementsBaseVertex",
         {4, 2, 6, 0x50000, static_cast<uint32_t>(-3)},
         {},
         "DrawElements 40 mode=4 type=2 count=6 instances=1 base_vertex=-3 base_instance=0 index=0x50000",
         8},
        {"nvnCommandBufferDrawElementsInstanced",
         {4, 2, 6, 0x50000, static_cast<uint32_t>(-3), 1, 2},
         {},
         "DrawElements 40 mode=4 type=2 count=6 instances=2 base_vertex=-3 base_instance=1 index=0x50000",
         8},
        {"nvnCommandBufferDrawArraysIndirect",
         {4, 0x70000},
         {},
         "DrawIndirect 56 mode=4 type=0xffffffff from_buffer=0 max_draws=1 stride=0 index=0x0 "
         "indirect=0x70000 count_buffer=0x0",
         8},
        {"nvnCommandBufferDrawElementsIndirect",
         {4, 2, 0x60000, 0x70000},
         {},
         "DrawIndirect 56 mode=4 type=0x2 from_buffer=0 max_draws=1 stride=0 index=0x60000 indirect=0x70000 "
         "count_buffer=0x0",
         8},
        {"nvnCommandBufferMultiDrawArraysIndirectCount",
         {4, 0x70000, 0x80000, 16, 20},
         {},
         "DrawIndirect 56 mode=4 type=0xffffffff from_buffer=1 max_draws=16 stride=20 index=0x0 "
         "indirect=0x70000 count_buffer=0x80000",
         8},
        {"nvnCommandBufferMultiDrawElementsIndirectCount",
         {5, 2, 0x60000, 0x70000, 0x80000, 16, 20},
         {},
         "DrawIndirect 56 mode=5 type=0x2 from_buffer=1 max_draws=16 stride=20 index=0x60000 "
         "indirect=0x70000 count_buffer=0x80000",
         8},
        {"nvnCommandBufferDrawTransformFeedback", {1, 0x91000}, {}, "DrawXfb 24 mode=1 control=0x91000", 8},
        {"nvnCommandBufferDrawTexture",
         {0x300005, at(f4), 0},
         {},
         "DrawTexture 48 handle=0x300005 dx=0.25 dy=0.5 dw=0.75 dh=1 sx=0 sy=0 sw=0 sh=0",
         8},
        {"nvnCommandBufferClearColor",
         {1, at(color), 15},
         {},
         "ClearColor 40 index=1 kind=0 mask=15 c0=0x3f800000 c1=0x0 c2=0x3f000000 c3=0x3f800000",
         8},
        {"nvnCommandBufferClearColori", {1, at(color), 15}, {}, "ClearColor 40 index=1 kind=1", 8},
        {"nvnCommandBufferClearColorui", {1, at(color), 15}, {}, "ClearColor 40 index=1 kind=2", 8},
        {"nvnCommandBufferClearColor", {1, 0, 15}, {}, "", 0},
        {"nvnCommandBufferClearDepthStencil",
         {0x101, 128, 255},
         {1.0f},
         "ClearDepthStencil 24 depth=1 depth_mask=1 stencil=128 stencil_mask=255",
         8},
        {"nvnCommandBufferClearTexture",
         {T, 0, at(region), at(color), 7},
         {},
         "ClearTexture 128 texture=ref0 view={flags=0,0,0,0,0,0 levels=0,0 layers=0,0 format=0 "
         "swizzle=2,3,4,5 ds=0 target=0} has_view=0 kind=0 region={1,2,0,10,10,1} has_region=1 mask=7",
         8},
        {"nvnCommandBufferClearTexturei",
         {T, at(view), 0, at(color), 7},
         {},
         "ClearTexture 128 texture=ref0 view={",
         8},
        {"nvnCommandBufferClearTextureui",
         {T, 0, 0, at(color), 7},
         {},
         "ClearTexture 128 texture=ref0 view={flags=0,0,0,0,0,0 levels=0,0 layers=0,0 format=0 "
         "swizzle=2,3,4,5 ds=0 target=0} has_view=0 kind=2",
         8},
        {"nvnCommandBufferClearTexture", {at(&o.sync), 0, 0, at(color), 7}, {}, "", 0},
        {"nvnCommandBufferClearTexture", {T, 0, 0, 0, 7}, {}, "", 0},
        {"nvnCommandBufferClearBuffer",
         {0xa0000, 0x400, 0xdeadbeef},
         {},
         "ClearBuffer 32 address=0xa0000 size=0x400 value=0xdeadbeef",
         8},
        {"nvnCommandBufferCopyBufferToBuffer",
         {0xa0000, 0xb0000, 0x800, 1},
         {},
         "CopyBufferToBuffer 40 src=0xa0000 dst=0xb0000 size=0x800 flags=1",
         8},
        {"nvnCommandBufferCopyBufferToTexture",
         {0xc0000, T, 0, at(region), 0},
         {},
         "CopyBufferToTexture 136 buffer=0xc0000 texture=ref0 view={flags=0,0,0,0,0,0 levels=0,0 layers=0,0 "
         "format=0 swizzle=2,3,4,5 ds=0 target=0} has_view=0 flags=0 region={1,2,0,10,10,1} has_region=1 "
         "row_stride=256 image_stride=65536",
         8},
        {"nvnCommandBufferCopyTextureToBuffer",
         {T, 0, 0, 0xd0000, 2},
         {},
         "CopyTextureToBuffer 136 buffer=0xd0000 texture=ref0 view={flags=0,0,0,0,0,0 levels=0,0 layers=0,0 "
         "format=0 swizzle=2,3,4,5 ds=0 target=0} has_view=0 flags=2 region={0,0,0,0,0,0} has_region=0 "
         "row_stride=256",
         8},
        {"nvnCommandBufferCopyBufferToTexture", {0xc0000, 0, 0, 0, 0}, {}, "", 0},
        {"nvnCommandBufferCopyTextureToTexture",
         {T, 0, at(region), T2, 0, 0, 3},
         {},
         "CopyTextureToTexture 216 src=ref0 src_view={flags=0,0,0,0,0,0 levels=0,0 layers=0,0 format=0 "
         "swizzle=2,3,4,5 ds=0 target=0} src_has_view=0 flags=3 src_region={1,2,0,10,10,1} src_has_region=1 "
         "dst=ref1",
         8},
        {"nvnCommandBufferCopyTextureToTexture", {T, 0, 0, at(&o.sync), 0, 0, 3}, {}, "", 0},
        {"nvnCommandBufferDownsample",
         {T, T2},
         {},
         "Downsample 136 src=ref0 dst=ref1 src_view={flags=0,0,0,0,0,0 levels=0,0 layers=0,0 format=0 "
         "swizzle=0,0,0,0",
         8},
        {"nvnCommandBufferTiledDownsample", {T, T2}, {}, "Downsample 136 src=ref0 dst=ref1", 8},
        {"nvnCommandBufferDownsampleTextureView",
         {T, 0, T2, 0},
         {},
         "Downsample 136 src=ref0 dst=ref1 src_view={flags=0,0,0,0,0,0 levels=0,0 layers=0,0 format=0 "
         "swizzle=2,3,4,5",
         8},
        {"nvnCommandBufferTiledDownsampleTextureView", {T, 0, 0, 0}, {}, "", 0},
        {"nvnCommandBufferUpdateUniformBuffer",
         {0xe0000, 0x100, 0x10, 6, at(data)},
         {},
         "UpdateUniformBuffer 48 buffer=0xe0000 buffer_size=0x100 offset=0x10 n=6 data=a0a1a2a3a4a5",
         16},
        {"nvnCommandBufferUpdateUniformBuffer", {0xe0000, 0x100, 0x10, 6, 0}, {}, "", 0},
        {"nvnCommandBufferDispatchCompute", {8, 4, 1}, {}, "Dispatch 24 x=8 y=4 z=1", 8},
        {"nvnCommandBufferDispatchComputeIndirect", {0xf0000}, {}, "DispatchIndirect 16 indirect=0xf0000", 8},
        {"nvnCommandBufferReportCounter", {2, 0xf1000}, {}, "ReportCounter 24 counter=2 address=0xf1000", 8},
        {"nvnCommandBufferReportValue", {77, 0xf2000}, {}, "ReportValue 24 value=77 address=0xf2000", 8},
        {"nvnCommandBufferResetCounter", {3}, {}, "ResetCounter 24 counter=3", 8},
        {"nvnCommandBufferBarrier", {0x80000003u}, {}, "Barrier 16 bits=0x80000003", 8},
        {"nvnCommandBufferFenceSync",
         {at(&o.sync), 0, 1},
         {},
         "FenceSync 24 sync=ref0 condition=0 flags=1",
         8},
        {"nvnCommandBufferFenceSync", {at(&o.event), 0, 1}, {}, "", 0},
        {"nvnCommandBufferWaitSync", {at(&o.sync)}, {}, "WaitSync 24 sync=ref0", 8},
        {"nvnCommandBufferSignalEvent",
         {at(&o.event), 1, 2, 3, 99},
         {},
         "SignalEvent 40 event=ref0 mode=1 location=2 flags=3 value=99",
         8},
        {"nvnCommandBufferWaitEvent",
         {at(&o.event), 1, 99},
         {},
         "WaitEvent 40 event=ref0 mode=1 value=99",
         8},
        {"nvnCommandBufferWaitEvent", {at(&o.sync), 1, 99}, {}, "", 0},
        {"nvnCommandBufferCallCommands",
         {2, at(handles)},
         {},
         "CallCommands 32 n=2 [handle=0x100000001] [handle=0x200000002]",
         0},
        {"nvnCommandBufferCallCommands", {0, at(handles)}, {}, "", 0},
        {"nvnCommandBufferDiscardColor", {3}, {}, "DiscardColor 16 index=3", 8},
        {"nvnCommandBufferDiscardDepthStencil", {}, {}, "DiscardDepthStencil 8", 8},
        {"nvnCommandBufferResolveDepthBuffer", {}, {}, "ResolveDepth 8", 8},
        {"nvnCommandBufferBeginTransformFeedback", {0x91000}, {}, "BeginXfb 24 control=0x91000", 8},
        {"nvnCommandBufferEndTransformFeedback", {0x91000}, {}, "EndXfb 24 control=0x91000", 8},
        {"nvnCommandBufferPauseTransformFeedback", {0x91000}, {}, "PauseXfb 24 control=0x91000", 8},
        {"nvnCommandBufferResumeTransformFeedback", {0x91000}, {}, "ResumeXfb 24 control=0x91000", 8},
        {"nvnCommandBufferPushGraphicsConstants",
         {9, 0x104, 6, at(data)},
         {},
         "PushConstants 40 kind=0 slot=1 offset=4 n=4 deferred=0x0 data=a0a1a2a3",
         8 + 4},
        {"nvnCommandBufferPushComputeConstants", {1, 0, 3, at(data)}, {}, "", 0},
        {"nvnCommandBufferPushComputeConstantsDeferred", {2, 0, 16, at(data)}, {}, deferred_pc.c_str(), 8},
        {"nvnCommandBufferPushGraphicsConstants", {0, 0, 8, 0}, {}, "", 0},
        {"nvnCommandBufferPushDebugGroup", {7, at(label)}, {}, "", 0},
        {"nvnCommandBufferPushDebugGroup",
         {7, at(label)},
         {},
         "PushDebugGroup 32 domain=7 label=\"shadow pass\"",
         8,
         true},
        {"nvnCommandBufferPushDebugGroupStatic", {7, at(label)}, {}, "PushDebugGroup 32 domain=7", 8, true},
        {"nvnCommandBufferPushDebugGroupDynamic", {7, at(label)}, {}, "PushDebugGroup 32 domain=7", 8, true},
        {"nvnCommandBufferPushDebugGroup", {7, 0}, {}, "", 0, true},
        {"nvnCommandBufferPopDebugGroup", {}, {}, "PopDebugGroup 16 domain=0", 8, true},
        {"nvnCommandBufferPopDebugGroupId", {7}, {}, "PopDebugGroup 16 domain=7", 8, true},
        {"nvnCommandBufferPopDebugGroupId", {7}, {}, "", 0},
        // Accepted and ignored.
        {"nvnCommandBufferSaveZCullData", {0x1000, 0x100}, {}, "", 0},
        {"nvnCommandBufferSetViewportSwizzles", {0, 1, at(handles)}, {}, "", 0},
        {"nvnCommandBufferBindSeparateTexture", {0, 0, 5}, {}, "", 0},
        {"nvnCommandBufferSetCommandMemoryCallbackEnabled", {1}, {}, "", 0},
        {"nvnCommandBufferSetShaderScratchMemory", {0, 0, 0x1000}, {}, "", 0},
    };
    // One command buffer serves the whole table. The strides set here are state of the buffer, not
    // of a recording, and the buffer-texture copy rows rely on them: their records show
    // row_stride=256, and image_stride=65536 where the expected text goes that far.
    Recorder r;
    r.call("nvnCommandBufferSetCopyRowStride", {256});
    r.call("nvnCommandBufferSetCopyImageStride", {65536});
    for (const Row& row : rows) {
        // Set for each row, so a row that needs debug_utils does not leave it on for the next one.
        set_pipe_device(row.debug_utils ? &debug_utils_device() : nullptr);
        // Begins again without ending the row before. Begin starts from an empty list, so the
        // record, the count and the charge checked below belong to this row's call alone.
        r.call("nvnCommandBufferBeginRecording");
        // Checked before the call, as an unknown name could otherwise be taken for one of the
        // calls that rightly record nothing.
        ASSERT_NE(zelk::nvn::nvn_proc_address(row.name), 0u) << row.name;
        r.call(row.name, row.x, row.v);
        const std::vector<std::string> recs = r.records();
        // An empty expected string stands for no record. It has to be a case of its own, because
        // every string starts with the empty one and the prefix test below would accept anything.
        if (!*row.record) {
            EXPECT_TRUE(recs.empty()) << row.name << " recorded " << (recs.empty() ? "" : recs[0]);
        } else {
            ASSERT_EQ(recs.size(), 1u) << row.name;
            // rfind with position 0 can match only at the start, so it tests for a prefix. Rows
            // may therefore stop early where the tail of a record is long or is covered by another
            // row.
            EXPECT_EQ(recs[0].rfind(row.record, 0), 0u)
                << row.name << "\n got: " << recs[0] << "\nwant: " << row.record;
        }
        // The charge is read from the list and not through GetCommandMemoryUsed, so it is the cost
        // of this recording even though all rows share one block of memory.
        EXPECT_EQ(r.list().command_memory, row.cost) << row.name;
        EXPECT_EQ(r.list().command_count, *row.record ? 1u : 0u) << row.name;
    }
    // The pipe device is set outside the Recorder, whose destructor does not touch it, so it has
    // to be cleared by hand before other tests run.
    set_pipe_device(nullptr);
    // The strides have survived every BeginRecording of the loop.
    EXPECT_EQ(r.call("nvnCommandBufferGetCopyRowStride"), 256u);
    EXPECT_EQ(r.call("nvnCommandBufferGetCopyImageStride"), 65536u);

    // Not recording: nothing is recorded, nothing charged.
    r.call("nvnCommandBufferEndRecording");
    // Taken after EndRecording, so it covers whatever the last row and the end itself left
    // charged; the two calls outside a recording must not move it.
    const uint64_t used = r.call("nvnCommandBufferGetCommandMemoryUsed");
    r.call("nvnCommandBufferDrawArrays", {4, 0, 3});
    r.call("nvnCommandBufferSetViewport", {0, 0, 1, 1});
    EXPECT_EQ(r.call("nvnCommandBufferGetCommandMemoryUsed"), used);
    // An End without an open recording answers 0, which is how a caller tells that there is no new
    // handle.
    EXPECT_EQ(r.call("nvnCommandBufferEndRecording"), 0u);
    // A bad command buffer: a no-op answering 0.
    GuestContext c{};
    // The sync struct does have an object attached, but not a command buffer, so what is tested
    // here is the check of the object's type and not a missing object.
    EXPECT_EQ(nvn_test::call(c, "nvnCommandBufferGetCopyRowStride", {at(&o.sync)}), 0u);
    nvn_test::call(c, "nvnCommandBufferDrawArrays", {at(&o.sync), 4, 0, 3});
}

// The lists and structs a recording call reads must be guest memory: a list in the runtime's own
// memory, a count running past the mapped bytes, or a target struct outside guest memory is not
// read (each was read before, to a fault or into host memory); nothing is recorded or copied and
// each entry point says so once.
TEST(RecordingEntryPoints, ListsAndStructsOutsideGuestMemoryAreNotRead) {
    GuestObjects guest_objects;
    Objects& o = guest_objects.o;
    Recorder src;
    // Makes a finished list, so h is a handle that would be accepted. The refusals below then come
    // from where the handle list lies and not from stale handles in it.
    src.call("nvnCommandBufferBeginRecording");
    src.call("nvnCommandBufferDrawArrays", {4, 0, 3});
    const uint64_t h = src.call("nvnCommandBufferEndRecording");
    const uint64_t host_handles[2] = {h, h};
    const uint8_t host_data[16] = {};
    // A struct on the stack, outside guest memory, with nothing attached. It is used both as a
    // colour target through a list and directly as the depth target.
    GameStruct host_texture;
    const uint64_t host_targets[1] = {at(&o.texture)};
    const uint64_t* guest_handles = guest_copy({h, h});
    // The pointer list itself is guest memory here and only the struct it points to is not, so
    // this input passes the check of the list and fails at the struct.
    const uint64_t* targets_to_host = guest_copy({at(&host_texture)});
    // Seven calls that give five different warnings. The second CallCommands starts in guest
    // memory, but 0x7fffffff handles of 8 bytes run to nearly 16 GiB and past its end. The last
    // two render-target calls fail on the same struct, once as a colour target and once as depth,
    // and share one warning.
    struct Case {
        const char* name;
        std::vector<uint64_t> x;
    } cases[] = {
        {"nvnCommandBufferCallCommands", {2, at(host_handles)}},
        {"nvnCommandBufferCallCommands", {0x7fffffff, at(guest_handles)}},
        {"nvnCommandBufferCopyCommands", {2, at(host_handles)}},
        {"nvnCommandBufferUpdateUniformBuffer", {0xe0000, 0x100, 0, 16, at(host_data)}},
        {"nvnCommandBufferSetRenderTargets", {1, at(host_targets), 0, 0, 0}},
        {"nvnCommandBufferSetRenderTargets", {1, at(targets_to_host), 0, 0, 0}},
        {"nvnCommandBufferSetRenderTargets", {0, 0, 0, at(&host_texture), 0}},
    };
    // The logger's own limit on repeated lines is switched off, so a count of 1 below proves that
    // the recording code speaks once, not that the log swallowed the repeats.
    qorn_test::LogCapture log(zelk::LOG_WARN,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT, "nvn");
    Recorder r;
    r.call("nvnCommandBufferBeginRecording");
    // The second pass repeats every refusal: still nothing may be recorded, and no new warning may
    // appear.
    for (int pass = 0; pass < 2; ++pass)
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            r.call(k.name, k.x, {});
            // All cases share one recording, so an empty list here also says that none of the
            // earlier cases recorded anything. The text after << is evaluated only on failure,
            // when there is a first record to show.
            EXPECT_TRUE(r.records().empty()) << r.records()[0];
        }
    // The first refusal of each kind, once.
    const std::string list = hex(at(host_handles));
    // Each text carries the entry point's name and the address it refused, so the warning is tied
    // to one case. For CallCommands it is the first case, with 2 handles; the oversized count
    // comes later and stays silent.
    for (const std::string& warned : std::vector<std::string>{
             "nvnCommandBufferCallCommands: the 2 command handles at 0x" + list +
                 " are not guest memory; nothing recorded",
             "nvnCommandBufferCopyCommands: the 2 command handles at 0x" + list +
                 " are not guest memory; nothing copied",
             "nvnCommandBufferUpdateUniformBuffer: the 16 data bytes at 0x" + hex(at(host_data)) +
                 " are not guest memory; nothing recorded",
             "nvnCommandBufferSetRenderTargets: the 1 target pointers at 0x" + hex(at(host_targets)),
             "nvnCommandBufferSetRenderTargets: the 16 bytes of a texture or view struct at 0x" +
                 hex(at(&host_texture))})
        EXPECT_EQ(log.count(warned), 1u) << warned << "\n" << log.text();
    // Counts the warnings across all entry points: 14 calls in two passes, five lines. It catches
    // an extra warning whose wording none of the texts above would match.
    EXPECT_EQ(log.count("are not guest memory"), 5u) << log.text();
}

TEST(RecordingEntryPoints, ClampsAndConversions) {
    Recorder r;
    // Needed for the debug group at the end, which records nothing without debug_utils.
    set_pipe_device(&debug_utils_device());
    r.call("nvnCommandBufferBeginRecording");
    // Guest memory, as UpdateUniformBuffer would refuse it otherwise, and longer than the 65536
    // bytes that one update can carry.
    const uint8_t* big = guest_copy(std::vector<uint8_t>(70000, 0x5A));
    {
        qorn_test::LogCapture log(zelk::LOG_WARN, qorn_test::LOG_CAPTURE_SYNC, "nvn");
        r.call("nvnCommandBufferUpdateUniformBuffer", {0xe0000, 0x20000, 0, 70000, at(big)});
        EXPECT_TRUE(log.has("UpdateUniformBuffer of 70000 bytes clamped to 65536")) << log.text();
    }
    // 300 bytes against a limit of 256. Unlike the uniform data, this and the label may stay in
    // the test's own memory.
    std::vector<uint8_t> pc(300, 1);
    r.call("nvnCommandBufferPushGraphicsConstants", {0, 0, 300, at(pc.data())});
    const std::string text(300, 'L');
    r.call("nvnCommandBufferPushDebugGroup", {0, at(text.c_str())});
    // Cleared before the ASSERT below, which returns from the test on failure and would leave the
    // device set for the tests that follow.
    set_pipe_device(nullptr);
    const std::vector<std::string> recs = r.records();
    ASSERT_EQ(recs.size(), 3u);
    // 40 bytes in front of the data plus the 65536 that are kept make 65576. The buffer size and
    // the offset are recorded as given; only n is clamped.
    EXPECT_EQ(
        recs[0].rfind("UpdateUniformBuffer 65576 buffer=0xe0000 buffer_size=0x20000 offset=0x0 n=65536", 0),
        0u)
        << recs[0].substr(0, 120);
    // 32 bytes in front of the data plus 256 make 288, so the last 44 of the 300 bytes are
    // dropped.
    EXPECT_EQ(recs[1].rfind("PushConstants 288 kind=0 slot=0 offset=0 n=256 deferred=0x0 data=0101", 0), 0u)
        << recs[1].substr(0, 120);
    // 16 bytes, 255 characters and the terminator make 272. That is already a multiple of 8, so no
    // padding follows, and the two checks below can count back from the end of the list to reach
    // the label's last bytes.
    EXPECT_EQ(recs[2], "PushDebugGroup 272 domain=0 label=\"" + std::string(255, 'L') + "\"");
    // The label's zero byte ends the 255 characters.
    const uint8_t* end = r.list().bytes.data() + r.list().bytes.size();
    EXPECT_EQ(end[-2], 'L');
    EXPECT_EQ(end[-1], 0);
}

// The console's books through the entry points: 8 command bytes a draw, the control segment
// of a recording, and the fall-back when a block without a callback is full.
TEST(RecordingEntryPoints, AccountingThroughTheEntryPoints) {
    {
        Recorder r;
        r.call("nvnCommandBufferBeginRecording");
        // Read before anything is recorded: BeginRecording alone has already taken 16 bytes of
        // control memory.
        const uint64_t control = r.call("nvnCommandBufferGetControlMemoryUsed");
        EXPECT_EQ(control, 16u);
        r.call("nvnCommandBufferDrawArrays", {4, 0, 3});
        EXPECT_EQ(r.call("nvnCommandBufferGetCommandMemoryUsed"), 8u);
        EXPECT_NE(r.call("nvnCommandBufferEndRecording"), 0u);
        // With one draw recorded and the list ended, the control memory in use is 56 bytes, which
        // leaves 4096 - 56 = 4040 free. The draw's own 8 bytes are charged to command memory.
        EXPECT_EQ(r.call("nvnCommandBufferGetControlMemoryUsed"), 16u + 32u + 8u);
        EXPECT_EQ(r.call("nvnCommandBufferGetControlMemoryFree"), 4096u - 56u);
    }
    {
        Recorder r;
        // Replaces the Recorder's large block by one of 1024 bytes, which 1024 / 8 = 128 draws
        // fill exactly.
        r.call("nvnCommandBufferAddCommandMemory", {0, 0x300000, 1024});
        r.call("nvnCommandBufferBeginRecording");
        for (int i = 0; i < 128; ++i)
            r.call("nvnCommandBufferDrawArrays", {4, 0, 3});
        // A block filled to its last byte is not yet an overflow: nothing is free, but the
        // accounting still runs on the block.
        EXPECT_EQ(r.call("nvnCommandBufferGetCommandMemoryUsed"), 1024u);
        EXPECT_EQ(r.call("nvnCommandBufferGetCommandMemoryFree"), 0u);
        EXPECT_FALSE(r.cb().command_on_host);
        r.call("nvnCommandBufferDrawArrays", {4, 0, 3});
        EXPECT_TRUE(r.cb().command_on_host) << "no callback: the 129th falls back";
        // Used stays at 1024, because what is recorded after the fall-back is no longer charged to
        // the block. The draw itself is not lost, as the count of 129 below shows.
        EXPECT_EQ(r.call("nvnCommandBufferGetCommandMemoryUsed"), 1024u);
        EXPECT_EQ(r.list().command_count, 129u);
        EXPECT_NE(r.call("nvnCommandBufferEndRecording"), 0u);
    }
}

TEST(RecordingEntryPoints, SettersGettersAndRecordingMode) {
    Recorder r;
    // Just a number to read back. No recording is begun in this test, so nothing overflows and the
    // address is never called.
    r.call("nvnCommandBufferSetMemoryCallback", {0x7100001000});
    r.call("nvnCommandBufferSetMemoryCallbackData", {0xDA7A});
    EXPECT_EQ(r.call("nvnCommandBufferGetMemoryCallback"), 0x7100001000u);
    EXPECT_EQ(r.call("nvnCommandBufferGetMemoryCallbackData"), 0xDA7Au);
    r.call("nvnCommandBufferSetDebugLabel", {at("main pass")});
    EXPECT_EQ(r.cb().label, "main pass");
    // A null label is accepted and clears the old one.
    r.call("nvnCommandBufferSetDebugLabel", {0});
    EXPECT_EQ(r.cb().label, "");
    qorn_test::LogCapture log(zelk::LOG_INFO,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT, "nvn");
    ASSERT_NE(zelk::nvn::nvn_proc_address("nvnCommandBufferSetRecordingMode"), 0u);
    // Called twice with the same mode, so that the log can show that the second call adds no line.
    r.call("nvnCommandBufferSetRecordingMode", {1});
    r.call("nvnCommandBufferSetRecordingMode", {1});
    EXPECT_EQ(r.cb().recording_mode, 1);
    const std::string t = log.text();
    const std::string line = "nvnCommandBufferSetRecordingMode(1): kept on the buffer, the replay records "
                             "the same commands in every mode (first)";
    ASSERT_NE(t.find(line), std::string::npos) << t;
    // Searches again from one character after the first match; finding nothing proves that the
    // line is there exactly once.
    EXPECT_EQ(t.find(line, t.find(line) + 1), std::string::npos) << "once per process";
}

// The first bind after each linking is offered once; the prefetch filter passes a handle once.
TEST(RecordingEntryPoints, FirstBindNoteAndPrefetchFilter) {
    Recorder r;
    GameStruct program;
    auto* p = new Program();
    // Set by hand, without linking anything, because the note on first bind looks at this field. p
    // stays usable until the struct is detached below, which is why its fields can be changed
    // between binds.
    p->linked = 1;
    attach_obj(at(&program), p);
    r.call("nvnCommandBufferBeginRecording");
    // The counter may already have moved in earlier tests, so only differences from this value are
    // checked.
    const uint64_t before = programs_noted();
    r.call("nvnCommandBufferBindProgram", {at(&program), 31});
    // The second bind finds the program's flag already set and is not counted. The mark sits on
    // the program and not on the command buffer.
    r.call("nvnCommandBufferBindProgram", {at(&program), 31});
    EXPECT_EQ(programs_noted() - before, 1u);
    // Clearing the flag makes the next bind count as the first one after a linking, so the total
    // goes from 1 to 2.
    p->pipeline_flag.store(0); // linked again
    r.call("nvnCommandBufferBindProgram", {at(&program), 31});
    EXPECT_EQ(programs_noted() - before, 2u);
    p->linked = 0;
    // The flag is cleared here as well, so that linked = 0 is the only thing left that can keep
    // the bind from being counted.
    p->pipeline_flag.store(0);
    r.call("nvnCommandBufferBindProgram", {at(&program), 31});
    EXPECT_EQ(programs_noted() - before, 2u) << "an unlinked program is not offered";
    detach_obj(at(&program));

    // The filter remembers what it has passed, so it is emptied first; otherwise a pair seen in an
    // earlier test would make the first check fail.
    reset_prefetch_filter();
    EXPECT_TRUE(prefetch_filter_passes(0x1000, 0x300005));
    EXPECT_FALSE(prefetch_filter_passes(0x1000, 0x300005));
    EXPECT_TRUE(prefetch_filter_passes(0x2000, 0x300005)) << "another pool is another key";
}

namespace {

// The game's memory callback: it adds a block through the entry point, as a game does.
int g_refills = 0;
// Plain globals, because the callback receives nothing but the guest context. A test sets all
// three before recording. A size of 0 makes the callback return without adding memory.
uint64_t g_refill_size = 0;
uint64_t g_refill_offset = 0;
// Runs as guest code would, with its arguments in the context's registers: x[0] is the command
// buffer, x[1] the kind of memory, 0 for command memory, and x[3] the data set with
// SetMemoryCallbackData, which each test using it must set to 0xDA7A.
void refill_callback(GuestContext* c) {
    ++g_refills;
    EXPECT_EQ(c->x[1], 0u) << "command memory asked";
    EXPECT_EQ(c->x[3], 0xDA7Au);
    const uint64_t cmdbuf = c->x[0];
    if (!g_refill_size) return;
    // The same registers are now loaded as arguments of AddCommandMemory: command buffer, 0,
    // offset, size. The checks on x[1] and x[3] have to come before this, as both are overwritten.
    c->x[0] = cmdbuf;
    c->x[1] = 0;
    c->x[2] = g_refill_offset;
    c->x[3] = g_refill_size;
    // Each refill gets an offset 0x10000 further on, so with blocks of 4096 bytes no two of them
    // overlap.
    g_refill_offset += 0x10000;
    // Goes through the entry point's address, so memory is added from inside a callback, nested in
    // the handling of the call that overflowed.
    call_indirect(c, zelk::nvn::nvn_proc_address("nvnCommandBufferAddCommandMemory"));
}
uint64_t refill_callback_address() {
    // The static initializer registers the function on the first call only; later tests get the
    // same address back without registering it a second time.
    static const uint64_t a = [] {
        zelk::register_lifted_function(0x7178000000ull, refill_callback);
        return 0x7178000000ull;
    }();
    return a;
}

} // namespace

// A deficit of 24 against a 4096-byte refill leaves Used at 24; every refill runs the callback
// once; a callback that adds nothing lets the kind fall back to host accounting.
TEST(RecordingEntryPoints, TheMemoryCallbackRefillsThroughTheEntryPoint) {
    // The first round has a callback that adds 4096 bytes, the second one that adds nothing. Up to
    // the overflow both run the same way.
    for (uint64_t size : {4096ull, 0ull}) {
        Recorder r;
        g_refills = 0;
        g_refill_size = size;
        g_refill_offset = 0x400000;
        // Sixteen bytes hold exactly two draws of 8.
        r.call("nvnCommandBufferAddCommandMemory", {0, 0x300000, 16});
        r.call("nvnCommandBufferSetMemoryCallback", {refill_callback_address()});
        r.call("nvnCommandBufferSetMemoryCallbackData", {0xDA7A});
        r.call("nvnCommandBufferBeginRecording");
        r.call("nvnCommandBufferDrawArrays", {4, 0, 3});
        r.call("nvnCommandBufferDrawArrays", {4, 0, 3});
        // The block is full now but nothing has failed to fit, so nothing has been asked for: the
        // callback waits for an actual overflow.
        EXPECT_EQ(g_refills, 0);
        const uint8_t* data = guest_copy(std::vector<uint8_t>(16));
        r.call("nvnCommandBufferUpdateUniformBuffer", {0xe0000, 0x100, 0, 16, at(data)}); // 24 bytes
        EXPECT_EQ(g_refills, 1) << "the callback ran at the end of the entry point";
        if (size) {
            // The whole 24-byte charge, 8 plus 16 data bytes, is carried over to the new block.
            // Used and Size speak of that block alone; the 16 bytes of the old one are in neither.
            EXPECT_EQ(r.call("nvnCommandBufferGetCommandMemoryUsed"), 24u);
            EXPECT_EQ(r.call("nvnCommandBufferGetCommandMemorySize"), 4096u);
            EXPECT_FALSE(r.cb().command_on_host);
            // Fill the new block: the next overflow asks again, once.
            for (int i = 0; i < (4096 - 24) / 8; ++i)
                r.call("nvnCommandBufferDrawArrays", {4, 0, 3});
            // The loop added (4096 - 24) / 8 = 509 draws, and 24 + 509 * 8 = 4096, so the new
            // block is full to the byte and the callback has still run just once.
            EXPECT_EQ(g_refills, 1);
            r.call("nvnCommandBufferDrawArrays", {4, 0, 3});
            EXPECT_EQ(g_refills, 2);
            // The draw that overflowed is the first charge in the third block.
            EXPECT_EQ(r.call("nvnCommandBufferGetCommandMemoryUsed"), 8u);
        } else {
            // The callback returned without adding memory, so command memory is counted on the
            // host from here on. Recording goes on, and EndRecording below still gives a handle.
            EXPECT_TRUE(r.cb().command_on_host);
            r.call("nvnCommandBufferDrawArrays", {4, 0, 3});
            EXPECT_EQ(g_refills, 1) << "on host: no further callbacks";
        }
        EXPECT_NE(r.call("nvnCommandBufferEndRecording"), 0u);
    }
}

// The first-per-family line: once per (callback, kind, label); another label logs again.
TEST(RecordingEntryPoints, TheFirstCallbackOfAFamilyIsLoggedOnce) {
    qorn_test::LogCapture log(zelk::LOG_INFO,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT, "nvn");
    // The repeated empty label must stay silent the second time; "hud" makes a new family. Three
    // recordings therefore give two lines.
    const char* const labels[] = {"", "", "hud"};
    for (const char* label : labels) {
        // A new command buffer for each label, so the silence on the second round cannot come from
        // state kept on the buffer.
        Recorder r;
        g_refills = 0;
        g_refill_size = 4096;
        g_refill_offset = 0x400000;
        r.call("nvnCommandBufferAddCommandMemory", {0, 0x300000, 16});
        r.call("nvnCommandBufferSetMemoryCallback", {refill_callback_address()});
        r.call("nvnCommandBufferSetMemoryCallbackData", {0xDA7A});
        r.call("nvnCommandBufferSetDebugLabel", {at(label)});
        r.call("nvnCommandBufferBeginRecording");
        // Two draws fill the 16 bytes and the third overflows them, which gives one callback a
        // round whether or not it is logged.
        for (int i = 0; i < 3; ++i)
            r.call("nvnCommandBufferDrawArrays", {4, 0, 3});
        EXPECT_EQ(g_refills, 1) << label;
        r.call("nvnCommandBufferEndRecording");
    }
    const std::string text = log.text();
    EXPECT_EQ(log.count("(first for this family)"), 2u) << text;
    // The line names what was asked for: a minimum of 512 bytes, although the draw itself needed
    // only 8. The command buffer's address changes from run to run, so the text stops at its 0x.
    EXPECT_NE(text.find("command buffer memory callback (first for this family): callback 0x" +
                        hex(refill_callback_address()) +
                        " data 0xda7a, out of command memory, min 512, cmdbuf 0x"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"hud\", recorded from 0x"), std::string::npos) << text;
    // The sizes are those from before the refill: the 16-byte block that ran out, and the 4096
    // bytes of control memory given by the Recorder.
    EXPECT_NE(text.find("; command block 16 bytes, control 4096 bytes"), std::string::npos) << text;
}

// The handle book and CopyCommands through the thunks: 4097 recordings leave 2049 handles; a
// stale handle among the copied ones is skipped.
TEST(RecordingEntryPoints, HandlesAndCopiesThroughTheEntryPoints) {
    Recorder r;
    // Empty recordings are enough, as each one ended leaves a handle. Of the 4097 handles 2048 are
    // gone afterwards, so a handle can go stale while its command buffer is still alive and
    // recording.
    for (int i = 0; i < 4097; ++i) {
        r.call("nvnCommandBufferBeginRecording");
        r.call("nvnCommandBufferEndRecording");
    }
    EXPECT_EQ(r.cb().handles.size(), 2049u);

    // Kept alive until after the copy: the handle is looked up when CopyCommands runs, and a
    // finalized source would no longer have its lists registered.
    Recorder src;
    src.call("nvnCommandBufferBeginRecording");
    src.call("nvnCommandBufferDrawArrays", {4, 0, 3});
    const uint64_t h = src.call("nvnCommandBufferEndRecording");
    Recorder dst;
    dst.call("nvnCommandBufferBeginRecording");
    // The same good handle twice, with a number between them that no recording has returned. The
    // list is a guest copy, because CopyCommands does not read handles from elsewhere.
    const uint64_t* handles = guest_copy({h, 0xDEAD0, h});
    dst.call("nvnCommandBufferCopyCommands", {3, at(handles)});
    // The draw itself appears twice in the destination: copying puts in the source's records,
    // whereas CallCommands records the handles. The bad handle leaves no trace and does not stop
    // the one after it.
    EXPECT_EQ(dst.records(),
              (std::vector<std::string>{"DrawArrays 32 mode=4 first=0 count=3 base_instance=0 instances=1",
                                        "DrawArrays 32 mode=4 first=0 count=3 base_instance=0 instances=1"}));
}
