// Host answers for the nn::vi functions the newer console model's game calls: tokens for the
// display, layer and native window, the 60 Hz vsync event, and the display queries.
#include "services/vi/vi_services.h"

#include "core/config.h"
#include "core/log.h"
#include "guest/module_loader.h"
#include "guest/sdk_replacements.h"
#include "services/am/applet_state.h"
#include "services/misc/guest_buffer.h"
#include "services/vi/vi_state.h"

#include <velorecomp/ctx>

#include <atomic>
#include <cstring>
#include <mutex>

namespace zelk::services::vi {

namespace {

// Process-lifetime blocks the game only hands back.
alignas(16) uint8_t g_display_token[256], g_layer_token[256], g_window_token[256];

template <typename T> void store(uint64_t address, T value) {
    if (address) write_guest_buffer({address, sizeof(T)}, &value, sizeof(T));
}

void hand_token(GuestContext* c, const uint8_t* token, const char* line) {
    store<uint64_t>(c->x[0], reinterpret_cast<uint64_t>(token));
    log_text(LOG_INFO, "newer_model", line, line); // each line a literal of its own
    c->x[0] = 0;
}
void open_default_display(GuestContext* c) {
    hand_token(c, g_display_token, "nn::vi::OpenDefaultDisplay -> host display");
}
void create_layer(GuestContext* c) {
    hand_token(c, g_layer_token, "nn::vi::CreateLayer -> host layer");
}
void get_native_window(GuestContext* c) {
    hand_token(c, g_window_token, "nn::vi::GetNativeWindow -> host window handle");
}

void get_display_vsync_event(GuestContext* c) {
    static uint64_t attach = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        attach = find_hle_function(
            "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE");
    });
    const uint64_t event = c->x[0];
    const uint32_t handle = start_vsync_thread();
    if (!handle || !event || !attach) {
        log_message(LOG_WARN, "newer_model",
                    "nn::vi::GetDisplayVsyncEvent: no event (handle %x, attach %llx)", handle,
                    static_cast<unsigned long long>(attach));
        c->x[0] = kResultViBad;
        return;
    }
    const uint64_t lr = c->x[30], current = c->current_function;
    c->x[0] = event;
    c->x[1] = handle;
    c->x[2] = 1; // managed
    c->x[3] = 1; // automatic clear
    call_indirect(c, attach);
    c->x[30] = lr;
    c->current_function = current;
    log_message(LOG_INFO, "newer_model", "nn::vi::GetDisplayVsyncEvent -> host 60 Hz vsync (handle %x)",
                handle);
    c->x[0] = 0;
}

// The output state carries no native-HDR flag yet: the game is told the display is SDR.
void query_hdr_status(GuestContext* c) {
    static std::atomic<int> previous{0};
    const bool on = false;
    const uint16_t nits = 400;
    store<uint8_t>(c->x[0], on ? 1 : 0);
    store<uint32_t>(c->x[1], on ? 1 : 0);
    store<uint16_t>(c->x[2], nits);
    if (previous.exchange(on ? 1 : 0) != (on ? 1 : 0))
        log_message(LOG_INFO, "newer_model", "nn::vi::QueryDisplayHdrStatus -> %s, peak %u nits",
                    on ? "HDR on, format 1 (the game's own PQ picture)" : "HDR off, format 0", nits);
    c->x[0] = 0;
}

void query_buffer_max_resolution(GuestContext* c) {
    static const int64_t setting = get_int("vi", "buffer_max_resolution", -1);
    static std::atomic<bool> logged{false};
    const uint32_t index =
        setting >= 0 && setting <= 3 ? static_cast<uint32_t>(setting) : 2u * operation_mode() + 1u;
    store<uint32_t>(c->x[0], index);
    static const char* const kNames[] = {"720p", "1080p", "1440p", "2160p"};
    if (!logged.exchange(true))
        log_message(LOG_INFO, "newer_model", "nn::vi::QueryDisplayBufferMaxResolution -> %u (%s)", index,
                    index <= 3 ? kNames[index] : "720p");
    c->x[0] = 0;
}

struct Body {
    const char* symbol;
    GuestFn fn;
};
constexpr Body kBodies[] = {
    {"_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", open_default_display},
    {"_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", create_layer},
    {"_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", get_native_window},
    {"_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE", get_display_vsync_event},
    {"_ZN2nn2vi21QueryDisplayHdrStatusEPbPNS0_15HdrOutputFormatEPtPKNS0_7DisplayE", query_hdr_status},
    {"_ZN2nn2vi31QueryDisplayBufferMaxResolutionEPNS0_19BufferMaxResolutionEPKNS0_7DisplayE",
     query_buffer_max_resolution},
};

} // namespace

GuestFn vi_sdk_body(const char* symbol) {
    for (const Body& b : kBodies)
        if (std::strcmp(b.symbol, symbol) == 0) return b.fn;
    return nullptr;
}

void register_vi_sdk_bodies() {
    for (const Body& b : kBodies)
        set_sdk_host_body(b.symbol, b.fn);
}

} // namespace zelk::services::vi
