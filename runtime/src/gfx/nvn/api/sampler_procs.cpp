// Sampler builders, samplers and sampler pools. Builders and samplers are the game's own bytes;
// only the pools hold host objects.
#include "gfx/nvn/api/descriptor_pool.h"
#include "gfx/nvn/api/guest_fields.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/api/resource_procs.h"
#include "gfx/nvn/api/sampler_pool.h"
#include "gfx/nvn/api/sampler_registry.h" // kSamplerStateBytes

#include <cstring>

namespace zelk::nvn {
namespace {

using S = SamplerOffsets;
// Implements sampler builders, samplers and sampler pools as entry points over the game's memory.
// Setters and getters work on the state bytes in place, at positions built from this constant for
// builders and without it for samplers. Registering in a pool turns those bytes into a
// SamplerRecord through sampler_record or sampler_from_builder and stores it at the given id. The
// pool functions pass kind() to the common descriptor-pool helpers and supply just the storage
// steps. register_sampler_procs must run before the game's calls reach any of this.
constexpr uint64_t B = S::builder_state; // builder offsets are state offsets + 8

// One instance serves initialise, register and finalise, so all three work with the same names and
// messages.
PoolKind& kind() {
    static PoolKind k(
        "nvn.sampler_pools", "nvn.sampler_handles",
        "nvnSamplerPoolInitialize: the memory pool is not a live pool or the count is negative; pool not "
        "created",
        "nvnSamplerPoolRegister: a sampler id outside the pool is ignored",
        "nvnSamplerPoolInitialize: the descriptors do not fit in the memory pool at the offset (or are more "
        "than 2^20); pool "
        "not created");
    return k;
}

void builder_defaults(GuestContext* c) {
    const uint64_t b = c->x[0];
    if (!b) return;
    // Clearing first leaves the fields not set below at zero: LOD minimum, bias and snap, and the
    // border with its kind.
    std::memset(reinterpret_cast<void*>(b + B), 0, kSamplerStateBytes);
    // Eight one-byte fields from min_filter to reduction in offset order: filters 1 and 1, wrap
    // modes 7, compare mode 0, compare function 2, reduction 0.
    const uint8_t bytes[] = {1, 1, 7, 7, 7, 0, 2, 0};
    std::memcpy(reinterpret_cast<void*>(b + B), bytes, sizeof bytes);
    put_field<float>(b, B + S::max_lod, 1000.0f);
    put_field<float>(b, B + S::max_anisotropy, 1.0f);
}

// The 16 colour bytes are stored unconverted by all three setters; Kind, 0 for Color, 1 for Colori
// and 2 for Colorui, records which of them wrote the bytes.
template <uint8_t Kind> void set_border(GuestContext* c) {
    if (!c->x[0] || !c->x[1]) return;
    std::memcpy(reinterpret_cast<void*>(c->x[0] + B + S::border), reinterpret_cast<const void*>(c->x[1]), 16);
    put_field<uint8_t>(c->x[0], B + S::border_kind, Kind);
}
// Off is the whole position, 24 for a sampler and 32 for a builder. The bytes come back as stored,
// whatever the kind, so a getter of another type does not convert.
template <uint64_t Off> void get_border(GuestContext* c) {
    if (c->x[0] && c->x[1])
        std::memcpy(reinterpret_cast<void*>(c->x[1]), reinterpret_cast<const void*>(c->x[0] + Off), 16);
}

void sampler_compare(GuestContext* c) {
    const uint64_t a = c->x[0], b = c->x[1];
    // A null on either side answers false, even when both are null.
    if (!a || !b) return ret_bool(c, false);
    // The first 41 bytes reach through border_kind at 40, and lod_snap at 44 is compared
    // separately. Comparing bits makes 0.0 and -0.0 different.
    auto same = [&](uint64_t off, size_t n) {
        return std::memcmp(reinterpret_cast<const void*>(a + off), reinterpret_cast<const void*>(b + off),
                           n) == 0;
    };
    // Floats compare as bits; the reserved bytes 41-43 are not looked at.
    ret_bool(c, same(0, 41) && same(S::lod_snap, 4));
}

void pool_init_proc(GuestContext* c) {
    ret_bool(c, sampler_pool_initialize(c->x[0], c->x[1], int64_t(c->x[2]), int32_t(arg_i(c, 3))));
}
void pool_register_sampler(GuestContext* c) {
    sampler_pool_register(c->x[0], int32_t(arg_i(c, 1)), sampler_record(c->x[2]));
}
void pool_register_builder(GuestContext* c) {
    sampler_pool_register(c->x[0], int32_t(arg_i(c, 1)), sampler_from_builder(c->x[2]));
}
void pool_finalize_proc(GuestContext* c) {
    sampler_pool_finalize(c->x[0]);
}

// Builder rows add B to the state offset and sampler rows use it bare. The classes must match the
// proc table after folding, otherwise the row is refused and not bound; a ? signature passes only
// where the table row is open too. The shared bodies listed without entry call end_of_call
// themselves.
constexpr NvnProcImpl kSamplerProcs[] = {
    {"nvnSamplerBuilderSetDevice", entry<set_field<uint64_t, 0>>, 'v', "pp"},
    {"nvnSamplerBuilderGetDevice", entry<get_field<uint64_t, 0>>, '?', "?"},
    {"nvnSamplerBuilderSetDefaults", entry<builder_defaults>, 'v', "p"},
    {"nvnSamplerBuilderSetMinMagFilter", entry<set_bytes<B + S::min_filter, 2>>, 'v', "pii"},
    {"nvnSamplerBuilderGetMinMagFilter", entry<get_bytes<B + S::min_filter, 2>>, 'v', "ppp"},
    {"nvnSamplerBuilderSetWrapMode", entry<set_bytes<B + S::wrap_s, 3>>, 'v', "piii"},
    {"nvnSamplerBuilderGetWrapMode", entry<get_bytes<B + S::wrap_s, 3>>, 'v', "pppp"},
    {"nvnSamplerBuilderSetLodClamp", entry<set_float_pair<B + S::min_lod>>, 'v', "pff"},
    {"nvnSamplerBuilderGetLodClamp", entry<get_float_pair<B + S::min_lod>>, 'v', "ppp"},
    {"nvnSamplerBuilderSetLodBias", entry<set_float<B + S::lod_bias>>, 'v', "pf"},
    {"nvnSamplerBuilderGetLodBias", entry<get_float<B + S::lod_bias>>, 'f', "p"},
    {"nvnSamplerBuilderSetCompare", entry<set_bytes<B + S::compare_mode, 2>>, 'v', "pii"},
    {"nvnSamplerBuilderGetCompare", entry<get_bytes<B + S::compare_mode, 2>>, 'v', "ppp"},
    {"nvnSamplerBuilderSetBorderColor", entry<set_border<0>>, 'v', "pp"},
    {"nvnSamplerBuilderSetBorderColori", entry<set_border<1>>, 'v', "pp"},
    {"nvnSamplerBuilderSetBorderColorui", entry<set_border<2>>, 'v', "pp"},
    {"nvnSamplerBuilderGetBorderColor", entry<get_border<B + S::border>>, 'v', "pp"},
    {"nvnSamplerBuilderGetBorderColori", entry<get_border<B + S::border>>, 'v', "pp"},
    {"nvnSamplerBuilderGetBorderColorui", entry<get_border<B + S::border>>, 'v', "pp"},
    {"nvnSamplerBuilderSetReductionFilter", entry<set_field<uint8_t, B + S::reduction>>, 'v', "pi"},
    {"nvnSamplerBuilderGetReductionFilter", entry<get_field<uint8_t, B + S::reduction>>, 'i', "p"},
    {"nvnSamplerBuilderSetMaxAnisotropy", entry<set_float<B + S::max_anisotropy>>, 'v', "pf"},
    {"nvnSamplerBuilderGetMaxAnisotropy", entry<get_float<B + S::max_anisotropy>>, 'f', "p"},
    {"nvnSamplerBuilderSetLodSnap", entry<set_float<B + S::lod_snap>>, 'v', "pf"},
    {"nvnSamplerBuilderGetLodSnap", entry<get_float<B + S::lod_snap>>, 'f', "p"},

    {"nvnSamplerSetDebugLabel", nvn_noop_proc, 'v', "pp"},
    {"nvnSamplerGetMinMagFilter", entry<get_bytes<S::min_filter, 2>>, 'v', "ppp"},
    {"nvnSamplerGetWrapMode", entry<get_bytes<S::wrap_s, 3>>, 'v', "pppp"},
    {"nvnSamplerGetLodClamp", entry<get_float_pair<S::min_lod>>, 'v', "ppp"},
    {"nvnSamplerGetLodBias", entry<get_float<S::lod_bias>>, 'f', "p"},
    {"nvnSamplerGetCompare", entry<get_bytes<S::compare_mode, 2>>, 'v', "ppp"},
    {"nvnSamplerGetBorderColor", entry<get_border<S::border>>, 'v', "pp"},
    {"nvnSamplerGetBorderColori", entry<get_border<S::border>>, 'v', "pp"},
    {"nvnSamplerGetBorderColorui", entry<get_border<S::border>>, 'v', "pp"},
    {"nvnSamplerGetMaxAnisotropy", entry<get_float<S::max_anisotropy>>, 'f', "p"},
    {"nvnSamplerGetReductionFilter", entry<get_field<uint8_t, S::reduction>>, 'i', "p"},
    {"nvnSamplerCompare", entry<sampler_compare>, 'i', "pp"},
    {"nvnSamplerGetDebugID", nvn_zero_proc, 'l', "p"},

    {"nvnSamplerPoolInitialize", entry<pool_init_proc>, 'i', "ppli"},
    {"nvnSamplerPoolSetDebugLabel", nvn_noop_proc, 'v', "pp"},
    {"nvnSamplerPoolFinalize", entry<pool_finalize_proc>, 'v', "p"},
    {"nvnSamplerPoolRegisterSampler", entry<pool_register_sampler>, 'v', "pip"},
    {"nvnSamplerPoolRegisterSamplerBuilder", entry<pool_register_builder>, 'v', "pip"},
    {"nvnSamplerPoolGetMemoryPool", entry<pool_get_memory_pool<SamplerPool>>, 'p', "p"},
    {"nvnSamplerPoolGetMemoryOffset", entry<pool_get_offset<SamplerPool>>, 'l', "p"},
    {"nvnSamplerPoolGetSize", entry<pool_get_size<SamplerPool>>, 'i', "p"},
};

} // namespace

SamplerRecord sampler_record(uint64_t s) {
    // Zeroed at once, so a null state gives the all-zero record. The fields fill the 72 bytes
    // without padding, so states that sampler_compare finds equal give byte-equal records, as a
    // cache key needs.
    SamplerRecord r{};
    if (!s) return r;
    r.min_filter = field<uint8_t>(s, S::min_filter);
    r.mag_filter = field<uint8_t>(s, S::mag_filter);
    r.wrap_s = field<uint8_t>(s, S::wrap_s);
    r.wrap_t = field<uint8_t>(s, S::wrap_t);
    r.wrap_r = field<uint8_t>(s, S::wrap_r);
    r.min_lod = field<float>(s, S::min_lod);
    r.max_lod = field<float>(s, S::max_lod);
    r.lod_bias = field<float>(s, S::lod_bias);
    r.lod_snap = field<float>(s, S::lod_snap);
    r.compare_mode = field<uint8_t>(s, S::compare_mode);
    r.compare_func = field<uint8_t>(s, S::compare_func);
    std::memcpy(r.border, reinterpret_cast<const void*>(s + S::border), 16);
    r.border_kind = field<uint8_t>(s, S::border_kind);
    r.max_anisotropy = field<float>(s, S::max_anisotropy);
    r.reduction = field<uint8_t>(s, S::reduction);
    return r;
}

SamplerRecord sampler_from_builder(uint64_t builder) {
    // The null test has to come before the offset is added: 0 + 8 would pass sampler_record's own
    // null check and be read as an address.
    return builder ? sampler_record(builder + B) : SamplerRecord{};
}

bool sampler_pool_initialize(uint64_t pool_struct, uint64_t memory_pool_struct, int64_t offset,
                             int32_t count) {
    return init_descriptor_pool<SamplerPool>(kind(), pool_struct, memory_pool_struct, offset, count,
                                             [](SamplerPool& p, size_t n) {
                                                 // Both lists get n slots, so one index is valid in
                                                 // each; every slot starts with a zero record and a
                                                 // zero flag.
                                                 p.entries.assign(n, SamplerRecord{});
                                                 p.registered.assign(n, 0);
                                             });
}

void sampler_pool_register(uint64_t pool_struct, int32_t id, const SamplerRecord& record) {
    // The explicit reference return hands register_descriptor the slot's own flag; without it the
    // lambda would return a copy.
    register_descriptor<SamplerPool>(kind(), pool_struct, id, [&](SamplerPool& p, size_t i) -> uint8_t& {
        p.entries[i] = record;
        return p.registered[i];
    });
}

void sampler_pool_finalize(uint64_t pool_struct) {
    finalize_descriptor_pool<SamplerPool>(kind(), pool_struct);
}

void register_sampler_procs() {
    // The count of refusals is dropped here; register_nvn_proc has already logged each mismatch.
    register_nvn_batch(kSamplerProcs);
}

} // namespace zelk::nvn
