// The SDK replacements of install_sdk_hooks, the graphics-boot skip and the nn::os core-query
// bodies.
#include "guest/sdk_replacements.h"

#include "core/log.h"
#include "core/title_profile.h"
#include "guest/hle_thunks.h"
#include "guest/host_writes.h"
#include "guest/memory_regions.h"
#include "guest/module_loader.h"

#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace zelk {
namespace {

constexpr uint32_t kMovieLeftOut = 0x1A4CB;

// Static storage, because the guest keeps this address once nv_initialize_graphics_stub has stored
// it.
alignas(4096) uint8_t g_nv_driver_stand_in[4096];
// Stand-in objects for the display, layer and native window when the display side has not
// handed over its own answers.
alignas(64) uint8_t g_display_stand_in[256], g_layer_stand_in[256], g_window_stand_in[256];

// Guards the map below. Hold it around every use of the reference host_bodies returns.
std::mutex g_bodies_mutex;
// Built on first use and never freed, so it works whatever the order of static construction and
// destruction.
std::map<std::string, GuestFn>& host_bodies() {
    static auto* m = new std::map<std::string, GuestFn>();
    return *m;
}

// One word holds the whole request, so a reader never pairs the minimum of one call with the
// maximum of another. The set bit tells a request of all zeros from no request.
std::atomic<uint64_t> g_hdr_hint{0}; // kind << 62 | set << 61 | min << 32 | max

// Writes a u64 to a guest address when the guest has it mapped; false otherwise.
bool store_guest_u64(uint64_t address, uint64_t value) {
    if (!address || !mem::guest_range_mapped(address, 8)) return false;
    mem::HostWriteScope write(address, 8, true);
    std::memcpy(reinterpret_cast<void*>(address), &value, 8);
    return true;
}

// Leaves *out untouched on failure; the decoders below use the result to stop at unmapped code.
bool read_guest_u32(uint64_t address, uint32_t* out) {
    if (!address || !mem::guest_range_mapped(address, 4)) return false;
    std::memcpy(out, reinterpret_cast<const void*>(address), 4);
    return true;
}

// All or nothing: when the range is not mapped, or the guest passed a null output, nothing is
// written.
void zero_guest(uint64_t address, uint64_t size) {
    if (!address || !mem::guest_range_mapped(address, size)) return;
    mem::HostWriteScope write(address, size, true);
    std::memset(reinterpret_cast<void*>(address), 0, size);
}

// Clears the 64 bytes at X0 and leaves X0 itself as the guest passed it.
void memory_info_zero(GuestContext* ctx) {
    zero_guest(ctx->x[0], 64);
}

// Each call fails with the same code, but only the first one logs.
void movie_initialize_left_out(GuestContext* ctx) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
        log_message(LOG_INFO, "newer_model",
                    "nn::movie::Initialize -> unavailable (no host video decoder): movies are left out");
    ctx->x[0] = kMovieLeftOut;
}

void movie_uri_skipped(GuestContext* ctx) {
    char uri[128] = {};
    uint64_t p = ctx->x[1];
    // Mapping is checked byte by byte, so a string that ends just before an unmapped page is still
    // read whole. At most 127 characters are taken, and the zeroed buffer keeps the text
    // terminated.
    for (size_t i = 0; i + 1 < sizeof uri && p && mem::guest_range_mapped(p + i, 1); ++i) {
        uri[i] = *reinterpret_cast<const char*>(p + i);
        if (!uri[i]) break;
    }
    log_message(LOG_INFO, "newer_model",
                "nn::movie::MediaExtractor::SetUriMedia(%s) -> unavailable (no host video decoder): the "
                "movie is skipped",
                uri[0] ? uri : "?");
    ctx->x[0] = kMovieLeftOut;
}

// Writes a host token where X0 points and says so.
void give_token(GuestContext* ctx, const void* token, const char* what) {
    store_guest_u64(ctx->x[0], reinterpret_cast<uint64_t>(token));
    ctx->x[0] = 0;
    log_text(LOG_INFO, "newer_model", what, what); // each a literal of its own
}
void display_stand_in(GuestContext* ctx) {
    give_token(ctx, g_display_stand_in, "nn::vi::OpenDefaultDisplay -> host display");
}
void layer_stand_in(GuestContext* ctx) {
    give_token(ctx, g_layer_stand_in, "nn::vi::CreateLayer -> host layer");
}
void window_stand_in(GuestContext* ctx) {
    give_token(ctx, g_window_stand_in, "nn::vi::GetNativeWindow -> host window handle");
}
// Returns the handle in X0 itself, where window_stand_in writes it through a pointer. Both use the
// same object, so the guest sees one window either way.
void window_handle_stand_in(GuestContext* ctx) {
    ctx->x[0] = reinterpret_cast<uint64_t>(g_window_stand_in);
}
// Outputs the caller gave are zeroed (no HDR, no limits known), result 0.
void zero_outputs_2(GuestContext* ctx) {
    zero_guest(ctx->x[0], 8);
    ctx->x[0] = 0;
}
// The sizes follow the outputs in the mangled name: a bool, a 4-byte format and an unsigned short.
void hdr_status_off(GuestContext* ctx) {
    zero_guest(ctx->x[0], 1);
    zero_guest(ctx->x[1], 4);
    zero_guest(ctx->x[2], 2);
    ctx->x[0] = 0;
}

void store_luminance(GuestContext* ctx, uint64_t kind) {
    // The masks keep the two 16-bit arguments out of each other's bits and out of the flags. Kind
    // 1 with minimum 5 and maximum 1000 packs as 1 << 62 | 1 << 61 | 5 << 32 | 1000.
    uint64_t v = kind << 62 | 1ull << 61 | (ctx->x[1] & 0xFFFF) << 32 | (ctx->x[2] & 0xFFFF);
    g_hdr_hint.store(v, std::memory_order_release);
    ctx->x[0] = 0;
}
void luminance_extended(GuestContext* ctx) {
    store_luminance(ctx, 1);
}
void luminance_standard(GuestContext* ctx) {
    store_luminance(ctx, 0);
}

// The two movie conditions exclude each other, so at most one movie row is installed for a title.
enum Condition : uint8_t { kAlways, kHdrQuery, kMovieNoDecoderNoEntry, kMovieNoDecoderEntry };

struct ReplacementRow {
    const char* symbol;
    GuestFn stand_in; // the body used when no owner handed over its own (null: none, no replacement)
    Condition when;
};

constexpr ReplacementRow kReplacements[] = {
    {"_ZN2nv18InitializeGraphicsEPvm", nv_initialize_graphics_stub, kAlways},
    {"_ZN2nv18InitializeGraphicsEv", nv_initialize_graphics_stub, kAlways},
    {"_ZN2nv26InitializeGraphicsDevtoolsEPvm", nv_initialize_graphics_stub, kAlways},
    {"_ZN2nv21GetGraphicsMemoryInfoEPNS_10MemoryInfoE", memory_info_zero, kAlways},
    {"_ZN2nn5codec5video10InitializeEv", hle_return_zero, kAlways},
    {"_ZN2nn5codec5video8FinalizeEv", hle_return_zero, kAlways},
    // The network family hands over the offline answer (no stand-in: without it the SDK's own runs).
    {"_ZN2nn4nifm31HandleNetworkRequestErrorResultEv", nullptr, kAlways},
    {"_ZN2nn4nifm17NetworkConnection31HandleNetworkRequestErrorResultEv", nullptr, kAlways},
    {"_ZN2nn10streamplay24CreateIndividualDisplaysEi", hle_return_zero, kAlways},
    {"_ZN2nn10streamplay21GetNativeWindowHandleENS0_7GuestIdE", window_handle_stand_in, kAlways},
    {"_ZN2nn2vi10InitializeEv", hle_return_zero, kAlways},
    {"_ZN2nn2vi8FinalizeEv", hle_return_zero, kAlways},
    {"_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", display_stand_in, kAlways},
    {"_ZN2nn2vi12CloseDisplayEPNS0_7DisplayE", hle_return_zero, kAlways},
    {"_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", layer_stand_in, kAlways},
    {"_ZN2nn2vi12DestroyLayerEPNS0_5LayerE", hle_return_zero, kAlways},
    {"_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", window_stand_in, kAlways},
    {"_ZN2nn2vi23SetDisplayVrrCapabilityEPNS0_7DisplayEb", hle_return_zero, kAlways},
    {"_ZN2nn2vi31QueryDisplayBufferMaxResolutionEPNS0_19BufferMaxResolutionEPKNS0_7DisplayE", zero_outputs_2,
     kAlways},
    {"_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE", hle_return_zero, kAlways},
    {"_ZN2nn2vi52SetLayerNextHdrExtendedContentLuminanceRangeMetadataEPNS0_5LayerEtt", luminance_extended,
     kAlways},
    {"_ZN2nn2vi52SetLayerNextHdrStandardContentLuminanceRangeMetadataEPNS0_5LayerEtt", luminance_standard,
     kAlways},
    {"_ZN2nn2vi35SetLayerNextHdrContentGamutMetadataEPNS0_5LayerENS0_15HdrContentGamutE", hle_return_zero,
     kAlways},
    {"_ZN2nn2vi21QueryDisplayHdrStatusEPbPNS0_15HdrOutputFormatEPtPKNS0_7DisplayE", hdr_status_off,
     kHdrQuery},
    {"_ZN2nn2vi25QueryDisplayHdrPaperWhiteEPtPKNS0_7DisplayE", zero_outputs_2, kHdrQuery},
    {"_ZN2nn5movie10InitializeEv", movie_initialize_left_out, kMovieNoDecoderNoEntry},
    {"_ZN2nn5movie14MediaExtractor11SetUriMediaEPKci", movie_uri_skipped, kMovieNoDecoderEntry},
};

// Evaluated while install_sdk_hooks runs, so setting video_decoder_replaced later does not bring
// back or remove a row.
bool row_applies(Condition c, const TitleProfile& p) {
    bool decoder = video_decoder_replaced.load(std::memory_order_acquire);
    switch (c) {
    case kAlways:
        return true;
    case kHdrQuery:
        return p.hdr_query != 0;
    case kMovieNoDecoderNoEntry:
        return !decoder && p.movie_entry == 0;
    case kMovieNoDecoderEntry:
        return !decoder && p.movie_entry != 0;
    }
    // Reached only for a value outside the enum; such a row is not installed.
    return false;
}

// ADRP's page offset: the sign-extended 21-bit immhi:immlo, shifted left by 12.
int64_t adrp_offset(uint32_t w) {
    // immhi is bits 5 to 23 and immlo bits 29 and 30. For 0xB0000000 immhi is 0 and immlo is 1, so
    // the offset is one page, 0x1000.
    uint64_t imm = ((w >> 5) & 0x7FFFF) << 2 | ((w >> 29) & 3);
    // Shifting left by 43 puts bit 20, the sign, at bit 63. The arithmetic shift back by 31
    // extends it and leaves a net shift of 12, so an immediate of 0x1FFFFF gives -0x1000.
    return static_cast<int64_t>(imm << 43) >> 31;
}
// The mask skips bits 29 and 30, which belong to the immediate rather than the opcode.
bool is_adrp(uint32_t w) {
    return (w & 0x9F000000u) == 0x90000000u;
}

} // namespace

std::atomic<bool> video_decoder_replaced{false};

void hle_return_zero(GuestContext* ctx) {
    ctx->x[0] = 0;
}

// The last body given for a symbol wins. A call made after install_sdk_hooks has run changes
// nothing, since the map is read only there.
void set_sdk_host_body(const char* symbol, GuestFn body) {
    std::lock_guard<std::mutex> lock(g_bodies_mutex);
    host_bodies()[symbol] = body;
}

// The lookup happens on the first call and is cached in the record. Relaxed order is enough
// because the address is the only thing published, and two threads racing here just repeat the
// lookup. A symbol that was not found stays 0 and is looked up again next time.
void call_sdk_function(SdkHookRecord& record, GuestContext* ctx) {
    uint64_t address = record.sdk_address.load(std::memory_order_relaxed);
    if (address == 0) {
        address = find_guest_symbol(record.symbol);
        record.sdk_address.store(address, std::memory_order_relaxed);
    }
    // A stub is no SDK definition: calling it could lead back into the replacement that is calling
    // here.
    if (address == 0 || is_hle_stub(address)) {
        log_message(LOG_ERROR, "threads", "%s: no SDK definition to call", record.symbol);
        ctx->x[0] = 0;
        return;
    }
    call_indirect(ctx, address);
}

// The ADD mask accepts only the 64-bit form with an unshifted immediate. At 0x10234, w0 =
// 0xB0000000 and w1 = 0x91008000 give 0x10000 + 0x1000 + 0x20 = 0x11020.
uint64_t decode_adrp_add(uint64_t address, uint32_t w0, uint32_t w1) {
    if (!is_adrp(w0) || (w1 & 0xFFC00000u) != 0x91000000u) return 0;
    return (address & ~0xFFFull) + static_cast<uint64_t>(adrp_offset(w0)) + ((w1 >> 10) & 0xFFF);
}

uint64_t decode_adrp_ldr_cbz(uint64_t code) {
    if (!code) return 0;
    // A triple may start at index 23 and then reaches index 25, hence 26 words for 24 starting
    // points. One unreadable word ends the search with 0.
    uint32_t w[26];
    for (int i = 0; i < 26; ++i)
        if (!read_guest_u32(code + 4 * i, &w[i])) return 0;
    for (int i = 0; i < 24; ++i) {
        if (!is_adrp(w[i]) || (w[i + 1] & 0xFFC00000u) != 0xF9400000u || (w[i + 2] >> 24) != 0xB4) continue;
        // The page is that of the ADRP itself, not of code, because the scan may cross a page
        // boundary.
        uint64_t page = (code + 4 * i) & ~0xFFFull;
        // A 64-bit LDR scales its immediate by 8, so an encoded 3 means byte offset 24.
        return page + static_cast<uint64_t>(adrp_offset(w[i])) + ((w[i + 1] >> 10) & 0xFFF) * 8;
    }
    return 0;
}

// Works only while the function opens with the ADRP and ADD pair; otherwise the result is 0 and
// the caller skips the flag.
uint64_t find_gs_initialized_flag() {
    uint64_t f = find_guest_symbol("_ZN2nn2gs3sdk30CheckGraphicsSystemInitializedEPKcm");
    uint32_t w0 = 0, w1 = 0;
    if (!f || !read_guest_u32(f, &w0) || !read_guest_u32(f + 4, &w1)) return 0;
    return decode_adrp_add(f, w0, w1);
}

uint64_t find_nv_driver_pointer() {
    return decode_adrp_ldr_cbz(find_guest_symbol("_ZN2nv9InitCheckEv"));
}

uint64_t nv_driver_stand_in_address() {
    return reinterpret_cast<uint64_t>(g_nv_driver_stand_in);
}

// Leaves the guest state a driver boot would be checked for: the initialized flag set to 1 and a
// driver pointer that is not null. The two are handled independently, so failing to find one does
// not stop the other.
void nv_initialize_graphics_stub(GuestContext* ctx) {
    uint64_t flag = find_gs_initialized_flag();
    uint64_t pointer = find_nv_driver_pointer();
    // Both addresses come from decoded instructions: write only where the guest has memory.
    if (flag && mem::guest_range_mapped(flag, 4)) {
        mem::HostWriteScope write(flag, 4, true);
        uint32_t one = 1;
        std::memcpy(reinterpret_cast<void*>(flag), &one, 4);
    } else {
        // Zeroed so that the log line below shows no address when nothing was written.
        flag = 0;
    }
    if (pointer && mem::guest_range_mapped(pointer, 8)) {
        uint64_t current = 0;
        std::memcpy(&current, reinterpret_cast<const void*>(pointer), 8);
        // A pointer that is already set is kept, whether the guest stored it or an earlier call
        // did.
        if (current == 0) store_guest_u64(pointer, nv_driver_stand_in_address());
    } else {
        pointer = 0;
    }
    log_message(LOG_INFO, "newer_model", "nv driver pointer at %llx set to a host stand-in",
                static_cast<unsigned long long>(pointer));
    log_message(
        LOG_INFO, "newer_model",
        "nv::InitializeGraphics(%llx, %llx): GPU driver boot skipped (NVN runs on the host); gs initialized "
        "flag at %llx",
        static_cast<unsigned long long>(ctx->x[0]), static_cast<unsigned long long>(ctx->x[1]),
        static_cast<unsigned long long>(flag));
}

// Unpacks a single load of the word store_luminance wrote. Until the first request all fields are
// 0, so check set before using the range.
HdrLuminanceHint hdr_luminance_hint() {
    uint64_t v = g_hdr_hint.load(std::memory_order_acquire);
    HdrLuminanceHint h;
    h.kind = static_cast<uint32_t>(v >> 62);
    h.set = static_cast<uint32_t>((v >> 61) & 1);
    h.min_luminance = static_cast<uint32_t>((v >> 32) & 0xFFFF);
    h.max_luminance = static_cast<uint32_t>(v & 0xFFFF);
    return h;
}

void install_sdk_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        const TitleProfile& profile = title_profile();
        // The once flag is used up here too: for other titles nothing is replaced, and a later
        // call does not try again.
        if (!profile.newer_model) return;
        for (const ReplacementRow& row : kReplacements) {
            if (!row_applies(row.when, profile)) continue;
            GuestFn body = row.stand_in;
            {
                std::lock_guard<std::mutex> lock(g_bodies_mutex);
                auto it = host_bodies().find(row.symbol);
                if (it != host_bodies().end() && it->second) body = it->second;
            }
            if (!body) continue;
            register_hle_function(row.symbol, body);
            prefer_host_symbol(row.symbol);
        }
        log_message(LOG_INFO, "newer_model", "newer model: graphics system boot answered on the host");
    });
}

} // namespace zelk
