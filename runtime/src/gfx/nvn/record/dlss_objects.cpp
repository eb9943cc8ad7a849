// The DLSS network builder, network and parameter entry points: networks are made, registered
// and released here; an evaluation is recorded as one EvaluateDlss command that the replay hands
// to the upscaler.
#include "gfx/nvn/record/dlss_objects.h"

#include "core/log.h"
#include "gfx/nvn/api/guest_fields.h"
#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/record/dlss_net.h"
#include "gfx/nvn/record/recorder.h"
#include "gfx/nvn/textures/view_record.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace zelk::nvn {
namespace {

using B = DlssBuilderOffsets;
using P = DlssParameterOffsets;

// Clearing starts at byte 8, so the device in bytes 0 to 7 survives and may be set before or after
// this call. Everything else becomes zero except max_entries. The output size is therefore 0x0
// afterwards, which network_initialize refuses until the game sets one.
void builder_defaults(GuestContext* c) {
    if (!c->x[0]) return;
    std::memset(reinterpret_cast<void*>(c->x[0] + 8), 0, B::size - 8);
    put_field<int32_t>(c->x[0], B::max_entries, 1);
}
void builder_set_storage(GuestContext* c) {
    if (!c->x[0]) return;
    // The address and size are only noted in the builder. network_initialize reads the size for
    // its log line and leaves the memory itself alone.
    put_field<uint64_t>(c->x[0], B::memory, c->x[1]);
    put_field<uint64_t>(c->x[0], B::memory_size, c->x[2]);
}
// A count of 0 or less takes no ids: the array's length is unknown then.
void builder_set_texture_ids(GuestContext* c) {
    const uint64_t b = c->x[0], ids = c->x[2];
    if (!b) return;
    const int32_t count = int32_t(arg_i(c, 3));
    put_field<uint64_t>(b, B::texture_pool, c->x[1]);
    // The whole array is zeroed first so that a shorter list leaves no ids from an earlier call: a
    // count of 3 fills entries 0 to 2 and leaves 29 zeros. A count above 32 is cut to 32, and a
    // null list leaves all entries zero while the pool is still stored.
    std::memset(reinterpret_cast<void*>(b + B::texture_ids), 0, 4 * B::kTextureIds);
    if (ids && count > 0)
        std::memcpy(reinterpret_cast<void*>(b + B::texture_ids), reinterpret_cast<const void*>(ids),
                    4 * size_t(std::min(count, B::kTextureIds)));
}
// Copies all 32 entries (128 bytes) whatever count was set, so the caller's array must have room
// for the full set.
void builder_get_texture_ids(GuestContext* c) {
    if (c->x[0] && c->x[1])
        std::memcpy(reinterpret_cast<void*>(c->x[1]), reinterpret_cast<const void*>(c->x[0] + B::texture_ids),
                    4 * B::kTextureIds);
}
// The answer is the same for every builder; no setting is read.
void builder_storage_size(GuestContext* c) {
    ret_x(c, 65536);
}
// Needs only the method and output size from the builder, so a game can ask before any network
// exists. The results go out through the six pointers in x1 to x6, in the order of the array
// below.
void builder_optimal_settings(GuestContext* c) {
    if (!c->x[0]) return;
    const DlssSettings s =
        dlss_optimal_settings(field<int32_t>(c->x[0], B::method), field<int32_t>(c->x[0], B::output_width),
                              field<int32_t>(c->x[0], B::output_height));
    const int32_t v[] = {s.optimal_width, s.optimal_height, s.min_width,
                         s.min_height,    s.max_width,      s.max_height};
    for (int i = 0; i < 6; ++i)
        put_out<int32_t>(c->x[1 + i], v[i]);
}

// Holds each network from network_initialize until its release, and an entry stands for the
// reference the network was created with. A pointer read back from a game struct is looked up here
// by value before anything dereferences it.
struct NetSet {
    std::mutex mutex;
    std::unordered_set<DlssNet*> live;
};
// The set is allocated once and never deleted, so calls that arrive during process exit still find
// a usable mutex.
NetSet& net_set() {
    static NetSet* s = new NetSet;
    return *s;
}
std::atomic<uint32_t> g_next_net_id{1};

// Used for the log line only. A method such as 5 prints "?" here, while dlss_optimal_settings
// sizes it like method 0.
const char* method_name(int32_t method) {
    static const char* const kNames[] = {"up to 2x", "3x", "1x (DLAA)"};
    return method >= 0 && method <= 2 ? kNames[method] : "?";
}

// The exchange returns the old value, so when several threads race on one flag a single one logs.
// Each message needs its own flag.
void warn_once(std::atomic<bool>& flag, const char* text) {
    if (!flag.exchange(true)) log_message(LOG_WARN, "nvn.dlss", "%s", text);
}

void network_initialize(GuestContext* c) {
    const uint64_t n = c->x[0], b = c->x[1];
    if (!n || !b) return ret_bool(c, false);
    // Must come before the memset: the struct may still name an earlier network, and once its
    // header is wiped nothing could find that network to release it.
    release_dlss_net(n);
    // The struct has to be at least 600 bytes long. Since clearing precedes the size check, a
    // refused call leaves a zero tag, and later lookups on this struct return null.
    std::memset(reinterpret_cast<void*>(n), 0, 600);
    const int32_t w = field<int32_t>(b, B::output_width), h = field<int32_t>(b, B::output_height);
    if (w < 1 || w > 16384 || h < 1 || h > 16384) {
        log_message(LOG_WARN, "nvn.dlss", "nvnDlssNetworkInitialize: output %dx%d refused", w, h);
        return ret_bool(c, false);
    }
    auto* net = new DlssNet;
    net->id = g_next_net_id.fetch_add(1);
    net->flags = field<int32_t>(b, B::flags);
    net->method = field<int32_t>(b, B::method);
    net->preset = field<int32_t>(b, B::preset);
    // Out-of-range counts are corrected, not refused: 0 becomes 1 and 40 becomes 16.
    net->max_entries = std::clamp(field<int32_t>(b, B::max_entries), 1, 16);
    // The initial size stays fixed as the upper limit for resize_dlss_net, while the atomic output
    // size below it follows later resizes.
    net->initial_width = w;
    net->initial_height = h;
    net->output_width.store(w);
    net->output_height.store(h);
    net->texture_pool = field<uint64_t>(b, B::texture_pool);
    // The network keeps its own copy of the ids, so the builder can be changed or reused after
    // this call.
    std::memcpy(net->texture_ids, reinterpret_cast<const void*>(b + B::texture_ids), sizeof net->texture_ids);
    {
        // The network joins the set before its pointer is written to the game's struct, because
        // find_dlss_net rejects any pointer that is not in the set.
        NetSet& set = net_set();
        std::lock_guard<std::mutex> lock(set.mutex);
        set.live.insert(net);
    }
    // The header is 16 bytes: pointer at 0, tag at 8, id at 12. release_dlss_net clears exactly
    // this range.
    put_field<uint64_t>(n, 0, reinterpret_cast<uint64_t>(net));
    put_field<uint32_t>(n, 8, kDlssTag);
    put_field<uint32_t>(n, 12, net->id);
    // Computed for the log line alone; the network does not store these sizes.
    const DlssSettings s = dlss_optimal_settings(net->method, w, h);
    log_message(LOG_INFO, "nvn.dlss",
                "network %u: output %dx%d, method %d (%s), preset %d, flags 0x%x, %d evaluation entries, "
                "texture ids %d.., "
                "storage %llu bytes; NGX optimal %dx%d, dynamic %dx%d .. %dx%d",
                net->id, w, h, net->method, method_name(net->method), net->preset, unsigned(net->flags),
                net->max_entries, net->texture_ids[0],
                static_cast<unsigned long long>(field<uint64_t>(b, B::memory_size)), s.optimal_width,
                s.optimal_height, s.min_width, s.min_height, s.max_width, s.max_height);
    ret_bool(c, true);
}
void network_finalize(GuestContext* c) {
    release_dlss_net(c->x[0]);
}
void network_resize(GuestContext* c) {
    ret_bool(c, resize_dlss_net(c->x[0], int32_t(arg_i(c, 1)), int32_t(arg_i(c, 2))));
}

// The network lookup and the evaluation are finished before record() takes the buffer's lock, so
// the set's mutex and that lock are never held together here. If the buffer is not recording, the
// lambda does not run and the evaluation is dropped on return. The parameters are copied during
// the call, so the game may rewrite its block for the next frame straight away.
void evaluate_dlss_entry(GuestContext* c) {
    static std::atomic<bool> warned_net{false}, warned_textures{false};
    CommandBuffer* cb = command_buffer_arg(c);
    if (!cb || !c->x[2]) return;
    Ref<DlssNet> net = find_dlss_net(c->x[1]);
    if (!net) {
        return warn_once(
            warned_net,
            "nvnCommandBufferEvaluateDlss on a network that is not initialized: nothing recorded (first)");
    }
    Ref<DlssEval> eval = make_dlss_eval(net, c->x[2]);
    if (!eval) {
        return warn_once(
            warned_textures,
            "nvnCommandBufferEvaluateDlss without an input or output texture: nothing recorded (first)");
    }
    record(cb, [&](CmdList& l, CommandBuffer&) { write_evaluate_dlss(l, eval.get()); });
}

// Zeroes bytes 0 to 175, then sets the four overlay values at 176 to 191 to -1, which covers the
// 192-byte block. Both motion vector scales (88 and 92) and the pre-exposure become 1.0, leaving
// the rest, textures included, at zero.
void params_defaults(GuestContext* c) {
    const uint64_t p = c->x[0];
    if (!p) return;
    std::memset(reinterpret_cast<void*>(p), 0, P::overlay);
    put_field<float>(p, P::mv_scale, 1.0f);
    put_field<float>(p, P::mv_scale + 4, 1.0f);
    put_field<float>(p, P::pre_exposure, 1.0f);
    for (int i = 0; i < 4; ++i)
        put_field<int32_t>(p, P::overlay + 4 * i, -1);
}
// A texture slot is 16 bytes: the texture's address, then its view's address, where 0 means no
// view. Slots at offsets 0 to 64 are the five that make_dlss_eval resolves; the exposure slot at
// 104 lies outside that run and travels only as raw bytes in the copied parameters.
template <uint64_t Off> void params_set_texture(GuestContext* c) {
    if (!c->x[0]) return;
    put_field<uint64_t>(c->x[0], Off, c->x[1]);
    put_field<uint64_t>(c->x[0], Off + 8, c->x[2]);
}
// Only the low byte of the register is kept, since the calling convention does not define the
// upper bits of a bool argument.
void params_set_history_reset(GuestContext* c) {
    if (c->x[0]) put_field<uint8_t>(c->x[0], P::history_reset, uint8_t(c->x[1]));
}

// Binds each entry point name to its handler, mostly field accessors parameterised by an offset.
// Pair entries name just the first value's offset, so the second must stay directly behind it, as
// output_height (48) follows output_width (44). The overlay setters address four consecutive
// 32-bit values from P::overlay.
constexpr NvnExtraImpl kDlssProcs[] = {
    {"nvnDlssNetworkBuilderSetDevice", entry<set_field<uint64_t, B::device>>},
    {"nvnDlssNetworkBuilderGetDevice", entry<get_field<uint64_t, B::device>>},
    {"nvnDlssNetworkBuilderSetDefaults", entry<builder_defaults>},
    {"nvnDlssNetworkBuilderSetFlags", entry<set_field<uint32_t, B::flags>>},
    {"nvnDlssNetworkBuilderGetFlags", entry<get_field<uint32_t, B::flags>>},
    {"nvnDlssNetworkBuilderSetMethod", entry<set_field<int32_t, B::method>>},
    {"nvnDlssNetworkBuilderGetMethod", entry<get_field<int32_t, B::method>>},
    {"nvnDlssNetworkBuilderSetPreset", entry<set_field<int32_t, B::preset>>},
    {"nvnDlssNetworkBuilderGetPreset", entry<get_field<int32_t, B::preset>>},
    {"nvnDlssNetworkBuilderSetOutputResolution", entry<set_pair<B::output_width>>},
    {"nvnDlssNetworkBuilderGetOutputResolution", entry<get_pair<B::output_width>>},
    {"nvnDlssNetworkBuilderSetMaxEvaluationEntries", entry<set_field<int32_t, B::max_entries>>},
    {"nvnDlssNetworkBuilderGetMaxEvaluationEntries", entry<get_field<int32_t, B::max_entries>>},
    {"nvnDlssNetworkBuilderSetStorage", entry<builder_set_storage>},
    {"nvnDlssNetworkBuilderGetMemory", entry<get_field<uint64_t, B::memory>>},
    {"nvnDlssNetworkBuilderGetMemorySize", entry<get_field<uint64_t, B::memory_size>>},
    {"nvnDlssNetworkBuilderSetTextureIDs", entry<builder_set_texture_ids>},
    {"nvnDlssNetworkBuilderGetTextureIDs", entry<builder_get_texture_ids>},
    {"nvnDlssNetworkBuilderGetTexturePool", entry<get_field<uint64_t, B::texture_pool>>},
    {"nvnDlssNetworkBuilderGetStorageSize", entry<builder_storage_size>},
    {"nvnDlssNetworkBuilderGetOptimalSettings", entry<builder_optimal_settings>},
    {"nvnDlssNetworkInitialize", entry<network_initialize>},
    {"nvnDlssNetworkFinalize", entry<network_finalize>},
    {"nvnDlssNetworkResize", entry<network_resize>},

    {"nvnCommandBufferEvaluateDlss", entry<evaluate_dlss_entry>},
    {"nvnDlssParametersSetDefaults", entry<params_defaults>},
    {"nvnDlssParametersSetInputColor", entry<params_set_texture<P::input_color>>},
    {"nvnDlssParametersSetOutputColor", entry<params_set_texture<P::output_color>>},
    {"nvnDlssParametersSetMotionVectors", entry<params_set_texture<P::motion_vectors>>},
    {"nvnDlssParametersSetDepth", entry<params_set_texture<P::depth>>},
    {"nvnDlssParametersSetBiasCurrentColorMask", entry<params_set_texture<P::bias_mask>>},
    {"nvnDlssParametersSetExposureTexture", entry<params_set_texture<P::exposure>>},
    {"nvnDlssParametersSetJitterOffset", entry<set_float_pair<P::jitter>>},
    {"nvnDlssParametersGetJitterOffset", entry<get_float_pair<P::jitter>>},
    {"nvnDlssParametersSetMotionVectorScale", entry<set_float_pair<P::mv_scale>>},
    {"nvnDlssParametersGetMotionVectorScale", entry<get_float_pair<P::mv_scale>>},
    {"nvnDlssParametersSetPreExposure", entry<set_float<P::pre_exposure>>},
    {"nvnDlssParametersGetPreExposure", entry<get_float<P::pre_exposure>>},
    {"nvnDlssParametersSetHistoryReset", entry<params_set_history_reset>},
    {"nvnDlssParametersGetHistoryReset", entry<get_field<uint8_t, P::history_reset>>},
    {"nvnDlssParametersSetEvaluationIndex", entry<set_field<int32_t, P::evaluation_index>>},
    {"nvnDlssParametersGetEvaluationIndex", entry<get_field<int32_t, P::evaluation_index>>},
    {"nvnDlssParametersSetInputSubrectangleSize", entry<set_pair<P::input_size>>},
    {"nvnDlssParametersGetInputSubrectangleSize", entry<get_pair<P::input_size>>},
    {"nvnDlssParametersSetInputColorSubrectangleBase", entry<set_pair<P::input_base>>},
    {"nvnDlssParametersGetInputColorSubrectangleBase", entry<get_pair<P::input_base>>},
    {"nvnDlssParametersSetDepthSubrectangleBase", entry<set_pair<P::depth_base>>},
    {"nvnDlssParametersGetDepthSubrectangleBase", entry<get_pair<P::depth_base>>},
    {"nvnDlssParametersSetMotionVectorSubrectangleBase", entry<set_pair<P::mv_base>>},
    {"nvnDlssParametersGetMotionVectorSubrectangleBase", entry<get_pair<P::mv_base>>},
    {"nvnDlssParametersSetBiasCurrentColorSubrectangleBase", entry<set_pair<P::bias_base>>},
    {"nvnDlssParametersGetBiasCurrentColorSubrectangleBase", entry<get_pair<P::bias_base>>},
    {"nvnDlssParametersSetOutputSubrectangleBase", entry<set_pair<P::output_base>>},
    {"nvnDlssParametersGetOutputSubrectangleBase", entry<get_pair<P::output_base>>},
    {"nvnDlssParametersSetOverlayDebugLayer", entry<set_field<int32_t, P::overlay>>},
    {"nvnDlssParametersSetOverlayFullScreen", entry<set_field<int32_t, P::overlay + 4>>},
    {"nvnDlssParametersSetOverlayShowNans", entry<set_field<int32_t, P::overlay + 8>>},
    {"nvnDlssParametersSetOverlayJitterDebug", entry<set_field<int32_t, P::overlay + 12>>},
};

// Render size as a fraction of the output size, applied equally to width and height.
struct Factors {
    float optimal, smallest, largest;
};
// By method: 1 "3x", 2 "1x (DLAA)", anything else "up to 2x".
constexpr Factors kMethodFactors[] = {
    {0.58f, 0.5f, 1.0f}, {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f}, {1.0f, 0.99f, 1.0f}};

int32_t scaled(float factor, int32_t size) {
    return int32_t(std::lround(factor * float(std::max(size, 0))));
}

} // namespace

// For a 1920x1080 output, method 0 gives optimal 1114x626, smallest 960x540 and largest 1920x1080.
// Method 1 gives 640x360 for all three, and method 2 gives 1920x1080 with a smallest size of
// 1901x1069. Unknown methods use row 0, which also keeps the table index in range.
DlssSettings dlss_optimal_settings(int32_t method, int32_t w, int32_t h) {
    const Factors& f = kMethodFactors[method == 1 || method == 2 ? method : 0];
    return {scaled(f.optimal, w),  scaled(f.optimal, h), scaled(f.smallest, w),
            scaled(f.smallest, h), scaled(f.largest, w), scaled(f.largest, h)};
}

void register_dlss_procs() {
    register_nvn_extras(kDlssProcs);
}

// Runs when the last reference goes, which can be after the game finalized the network if a
// recorded evaluation still holds it. A network that never received GPU state has nothing to free.
DlssNet::~DlssNet() {
    if (gpu && gpu_deleter) gpu_deleter(gpu);
}

Ref<DlssNet> find_dlss_net(uint64_t network) {
    // The tag is checked first, so a struct that was cleared or never initialized is turned away
    // before its pointer field is read.
    if (!network || field<uint32_t>(network, 8) != kDlssTag) return {};
    auto* p = reinterpret_cast<DlssNet*>(field<uint64_t>(network, 0));
    if (!p) return {};
    NetSet& set = net_set();
    std::lock_guard<std::mutex> lock(set.mutex);
    // The reference is taken while the mutex is held. Otherwise a release on another thread could
    // free the network between the lookup and the count going up.
    return set.live.count(p) ? Ref<DlssNet>::share(p) : Ref<DlssNet>{};
}

void release_dlss_net(uint64_t network) {
    if (!network || field<uint32_t>(network, 8) != kDlssTag) return;
    auto* p = reinterpret_cast<DlssNet*>(field<uint64_t>(network, 0));
    if (!p) return;
    bool was_live;
    {
        NetSet& set = net_set();
        std::lock_guard<std::mutex> lock(set.mutex);
        // The erase decides who drops the creation reference: if two releases race on the same
        // network, only the one that removed the entry goes on to release_obj.
        was_live = set.live.erase(p) != 0;
    }
    // The header is cleared even when the pointer was not live, so the struct stops naming a
    // network either way.
    std::memset(reinterpret_cast<void*>(network), 0, 16);
    // Done after the mutex is dropped, because this may destroy the network and run its GPU
    // deleter.
    if (was_live) release_obj(p);
}

// Sizes up to and including the initial one are accepted. A network made at 1920x1080 can go to
// 1280x720 and back, but 1920x1081 is refused as a whole and the current size stays.
bool resize_dlss_net(uint64_t network, int32_t width, int32_t height) {
    Ref<DlssNet> net = find_dlss_net(network);
    if (!net || width <= 0 || height <= 0 || width > net->initial_width || height > net->initial_height)
        return false;
    net->output_width.store(width);
    net->output_height.store(height);
    return true;
}

// The caller must pass a non-null network and a readable block of 192 bytes; neither is checked
// here.
Ref<DlssEval> make_dlss_eval(Ref<DlssNet> net, uint64_t params) {
    auto eval = Ref<DlssEval>::adopt(new DlssEval);
    std::memcpy(eval->params, reinterpret_cast<const void*>(params), sizeof eval->params);
    // The size is captured at recording time, so a later resize does not alter evaluations already
    // recorded.
    eval->net_width = net->output_width.load();
    eval->net_height = net->output_height.load();
    for (int i = 0; i < kDlssInputs; ++i) {
        // Slot i starts at byte 16 * i, in DlssInput order: motion vectors, i = 2, have their
        // texture at 32 and their view at 40.
        const uint64_t texture = eval->param<uint64_t>(16 * i), view = eval->param<uint64_t>(16 * i + 8);
        eval->views[i] = default_view();
        Texture* t = handle_obj<Texture>(texture);
        // A slot without a texture keeps the default view and has_view false, even if the game
        // supplied a view for it.
        if (!t) continue;
        eval->textures[i] = Ref<Texture>::share(t);
        if (view) {
            eval->views[i] = decode_texture_view(view);
            eval->has_view[i] = true;
        }
    }
    eval->net = std::move(net);
    // Motion, depth and mask may be missing, and the empty references show which. On the null
    // return, the evaluation and the references it took are released here.
    if (!eval->textures[kDlssColour] || !eval->textures[kDlssOutput]) return {};
    return eval;
}

uint32_t window_origin_mode() {
    return device_window_origin_mode();
}

} // namespace zelk::nvn
