// The DLSS network builder, network and parameter entry points. Creating and evaluating a
// network is the upscaler side's work; until it runs here, nvnDlssNetworkInitialize makes no
// network and answers 0, so Finalize and Resize see no network.
#include "gfx/nvn/dlss_objects.h"

#include "core/log.h"
#include "gfx/nvn/guest_fields.h"
#include "gfx/nvn/nvn_shell.h"
#include "gfx/nvn/resource_procs.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace zelk::nvn::be {
namespace {

using B = DlssBuilderOffsets;
using P = DlssParameterOffsets;

// Keeps the first 8 bytes of the struct and zeroes everything from there up to B::size. The entry
// count of 1 is written after the clear, so the two steps can't be swapped.
void builder_defaults(GuestContext* c) {
    if (!c->x[0]) return;
    std::memset(reinterpret_cast<void*>(c->x[0] + 8), 0, B::size - 8);
    put_field<int32_t>(c->x[0], B::max_entries, 1);
}
// Stores the address and size as given, with no check of either. GetMemory and GetMemorySize in
// the table read the same two fields back.
void builder_set_storage(GuestContext* c) {
    if (!c->x[0]) return;
    put_field<uint64_t>(c->x[0], B::memory, c->x[1]);
    put_field<uint64_t>(c->x[0], B::memory_size, c->x[2]);
}
// A count of 0 or less takes no ids: the array's length is unknown then.
void builder_set_texture_ids(GuestContext* c) {
    // Registers on entry: x0 the builder, x1 the texture pool, x2 the id array, x3 the count.
    const uint64_t b = c->x[0], ids = c->x[2];
    if (!b) return;
    // Narrowed to a signed 32-bit value, so a count register holding 0xFFFFFFFF reads as -1 and
    // takes no ids.
    const int32_t count = int32_t(arg_i(c, 3));
    put_field<uint64_t>(b, B::texture_pool, c->x[1]);
    // The whole array is cleared before the copy, so a shorter list, a null one or a count of 0
    // leaves no ids from an earlier call behind.
    std::memset(reinterpret_cast<void*>(b + B::texture_ids), 0, 4 * B::kTextureIds);
    // Ids are 4 bytes each, and a count above kTextureIds is cut to it, so the copy can't run past
    // the array into the fields after it.
    if (ids && count > 0)
        std::memcpy(reinterpret_cast<void*>(b + B::texture_ids), reinterpret_cast<const void*>(ids),
                    4 * size_t(std::min(count, B::kTextureIds)));
}
// Copies all kTextureIds entries whatever count was set, so the caller's array must have room for
// that many. Entries that were never set read as 0.
void builder_get_texture_ids(GuestContext* c) {
    if (c->x[0] && c->x[1])
        std::memcpy(reinterpret_cast<void*>(c->x[1]), reinterpret_cast<const void*>(c->x[0] + B::texture_ids),
                    4 * B::kTextureIds);
}
// The answer is the same 64 KiB for every builder; neither the method nor the output resolution
// changes it.
void builder_storage_size(GuestContext* c) { ret_x(c, 65536); }
// Reads the method and output resolution set earlier on the builder and writes six results through
// the pointers in x1 to x6. A builder with method 0 and 1920x1080 gives optimal 1114x626, minimum
// 960x540 and maximum 1920x1080.
void builder_optimal_settings(GuestContext* c) {
    if (!c->x[0]) return;
    const DlssSettings s = dlss_optimal_settings(field<int32_t>(c->x[0], B::method),
                                                 field<int32_t>(c->x[0], B::output_width),
                                                 field<int32_t>(c->x[0], B::output_height));
    // The order here is the order of the out pointers: v[0] goes through x1 and v[5] through x6.
    const int32_t v[] = {s.optimal_width, s.optimal_height, s.min_width, s.min_height, s.max_width, s.max_height};
    for (int i = 0; i < 6; ++i) put_out<int32_t>(c->x[1 + i], v[i]);
}

void network_initialize(GuestContext* c) {
    static std::atomic<bool> once{false};
    // exchange returns the previous value, so exactly one caller sees false and logs, even when
    // several threads arrive together.
    if (!once.exchange(true))
        log_message(LOG_WARN, "nvn.dlss", "nvnDlssNetworkInitialize: no upscaler runs DLSS networks yet; network not "
                                          "created");
    ret_x(c, 0);
}
// A network struct made by Initialize carries the DLSS tag and its object; no such network
// exists while Initialize answers 0, so an untagged struct is left alone.
void network_finalize(GuestContext* c) {
    const uint64_t n = c->x[0];
    // The null test has to come first, since the other two read guest memory: the tag at byte 8
    // and the object at byte 0.
    if (!n || field<uint32_t>(n, 8) != kDlssTag || !field<uint64_t>(n, 0)) return;
    // Sixteen bytes cover both the object and the tag, so a second Finalize on the same struct
    // finds no object and returns above.
    std::memset(reinterpret_cast<void*>(n), 0, 16);
}
void network_resize(GuestContext* c) { ret_x(c, 0); }

// Zeroes every field below the overlay block, then sets the few whose default isn't 0: both motion
// vector scales and the pre-exposure become 1.0.
void params_defaults(GuestContext* c) {
    const uint64_t p = c->x[0];
    if (!p) return;
    // The clear stops at P::overlay, so a field placed after it would not be reset here. It must
    // run before the scales are written.
    std::memset(reinterpret_cast<void*>(p), 0, P::overlay);
    put_field<float>(p, P::mv_scale, 1.0f);
    put_field<float>(p, P::mv_scale + 4, 1.0f);
    put_field<float>(p, P::pre_exposure, 1.0f);
    // The four overlay settings start at -1 rather than 0. Their setters in the table write the
    // same four words, at P::overlay + 0, 4, 8 and 12.
    for (int i = 0; i < 4; ++i) put_field<int32_t>(p, P::overlay + 4 * i, -1);
}
// One body serves all texture parameters: Off picks the field, and each takes 16 bytes, x1 in the
// first 8 and x2 in the next 8. Two such offsets must therefore lie at least 16 bytes apart.
template <uint64_t Off>
void params_set_texture(GuestContext* c) {
    if (!c->x[0]) return;
    put_field<uint64_t>(c->x[0], Off, c->x[1]);
    put_field<uint64_t>(c->x[0], Off + 8, c->x[2]);
}
// Only the low byte of x1 is kept, which is the width GetHistoryReset reads.
void params_set_history_reset(GuestContext* c) {
    if (c->x[0]) put_field<uint8_t>(c->x[0], P::history_reset, uint8_t(c->x[1]));
}

// Pairs each entry point name with its handler. Plain fields need no function of their own: the
// template arguments give type and offset, and a setter and its getter must name the same ones, or
// the getter returns other bytes.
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

// Scale factors applied to the output size, in the order the initialisers of kMethodFactors list
// them.
struct Factors {
    float optimal, smallest, largest;
};
// By method: 1 "3x", 2 "1x (DLAA)", anything else "up to 2x".
constexpr Factors kMethodFactors[] = {{0.58f, 0.5f, 1.0f}, {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f}, {1.0f, 0.99f, 1.0f}};

// A negative size counts as 0. The product is rounded to the nearest integer, not cut off: 0.58 x
// 1920 = 1113.6 gives 1114.
int32_t scaled(float factor, int32_t size) { return int32_t(std::lround(factor * float(std::max(size, 0)))); }

} // namespace

// Applies the same factor to width and height. Method 1 at 3840x2160 gives 1280x720 for all three
// sizes; method 2 at 1920x1080 gives 1920x1080 with a minimum of 1901x1069.
DlssSettings dlss_optimal_settings(int32_t method, int32_t w, int32_t h) {
    // Any other method, negative ones included, falls back to row 0, so the index stays inside the
    // three-row table.
    const Factors& f = kMethodFactors[method == 1 || method == 2 ? method : 0];
    return {scaled(f.optimal, w),  scaled(f.optimal, h),  scaled(f.smallest, w),
            scaled(f.smallest, h), scaled(f.largest, w), scaled(f.largest, h)};
}

// Hands over the whole table, so a new entry point needs only a row in kDlssProcs.
void register_dlss_procs() { register_nvn_extras(kDlssProcs); }

} // namespace zelk::nvn::be
