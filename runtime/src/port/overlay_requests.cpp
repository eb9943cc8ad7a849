/*
 * Keeps the show handler, the count of show requests and the time of the last quit request in
 * atomics, so no lock is needed; a quit request also goes on to the settings window.
 */
#include "port/overlay_requests.h"

#include "core/log.h"
#include "core/metrics.h"
#include "ui/settings_window.h"

#include <atomic>

namespace zelk::port {
namespace {

std::atomic<OverlayShowFn> g_show{nullptr};
std::atomic<uint64_t> g_show_requests{0};
std::atomic<uint64_t> g_quit_request_ms{0};

} // namespace

void set_overlay_show_handler(OverlayShowFn fn) {
    g_show.store(fn);
}

void show_overlay() {
    g_show_requests.fetch_add(1);
    if (OverlayShowFn fn = g_show.load())
        fn();
    else
        log_message(LOG_DEBUG, "qorn", "the overlay is not running: its window is not shown");
}

uint64_t overlay_show_requests() {
    return g_show_requests.load();
}

void request_quit_prompt() {
    g_quit_request_ms.store(now_ns() / 1000000ull);
    ui::request_quit_prompt(); // the settings window shows it at its next frame
}
uint64_t quit_prompt_request_ms() {
    return g_quit_request_ms.load();
}
// Reads and clears in one exchange, so two callers cannot both take the same request.
uint64_t take_quit_prompt_request() {
    return g_quit_request_ms.exchange(0);
}

} // namespace zelk::port
