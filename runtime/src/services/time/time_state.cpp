/*
 * Owns the time family's shared state and fills it on demand. init_locked() picks a zone through
 * configured_zone(), loads its rule with UTC as the fallback, and creates the shared memory with
 * its first clock contexts. Handlers call it under the state's mutex each time, and it does only
 * what is still undone.
 */
#include "services/time/time_state.h"

#include "core/config.h"
#include "core/log.h"
#include "kernel/handle_table.h"
#include "platform/process.h"
#include "services/time/tzif_rule.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace zelk::services {

TimeState& time_state() {
    // Never deleted, so no destructor runs at exit while a thread may still use the state. The
    // language makes the first initialisation thread-safe.
    static TimeState* state = new TimeState(); // outlives every guest thread
    return *state;
}

int64_t host_posix_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string configured_zone() {
    const std::string raw = get_string("time", "zone", "");
    const std::string zone(trim_ini(raw));
    // A configured name is returned as it is; if it does not load, init_locked() falls back to
    // UTC.
    if (!zone.empty()) return zone;
    if (const std::string tz = platform::get_env("TZ").value_or(""); !tz.empty()) {
        // TZ may start with a colon: ":Europe/Paris" becomes "Europe/Paris". A value that is not a
        // valid zone name falls through to the link.
        std::string text = tz[0] == ':' ? tz.substr(1) : tz;
        if (valid_zone_name(text)) return text;
    }
    std::error_code error;
    // The error_code form does not throw when the path is missing or is no link.
    const std::filesystem::path link = std::filesystem::read_symlink("/etc/localtime", error);
    if (!error) {
        const std::string text = link.generic_string();
        const size_t at = text.find("zoneinfo/");
        // Skips the 9 characters of "zoneinfo/", so "/usr/share/zoneinfo/Europe/Paris" gives
        // "Europe/Paris".
        if (at != std::string::npos) return text.substr(at + 9);
    }
    return "UTC";
}

void init_locked(TimeState& state) {
    if (!state.initialised) {
        state.initialised = true;
        state.rule = std::make_unique<TimeZoneRule>();
        const std::string zone = configured_zone();
        if (load_zone_rule(zone, *state.rule)) {
            state.location = zone;
        } else {
            log_message(LOG_WARN, "time", "time zone '%s' does not load: using UTC", zone.c_str());
            state.location = "UTC";
            // If UTC does not load either, the built-in rule is used, so the state has a usable
            // rule in every case.
            if (!load_zone_rule("UTC", *state.rule)) reset_rule_to_utc(*state.rule);
        }
        log_message(LOG_INFO, "time", "device location %s", state.location.c_str());
    }
    // Tested apart from the initialised flag, so a failed creation is tried again on the next
    // call.
    if (!state.shared_memory) {
        state.shared_memory = kernel::create_shared_memory(kTimeSharedMemorySize, "time");
        if (state.shared_memory)
            update_steady_clock_context(state.clocks,
                                        reinterpret_cast<uint8_t*>(state.shared_memory->address));
    }
}

} // namespace zelk::services
