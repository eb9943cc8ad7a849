/*
 * Keeps one process-wide copy of the network settings, filled from environment variables with the
 * build's macros as fallback. The first net_settings call or any reload_net_settings call fills
 * it, and both hold the same mutex while they do.
 */
#include "update/net_settings.h"

#include <mutex>

#include "platform/env.h"
#include "text.h"

#ifndef TERVALIS_RELEASE_API
#define TERVALIS_RELEASE_API ""
#endif
#ifndef TERVALIS_RELEASE_OWNER
#define TERVALIS_RELEASE_OWNER ""
#endif
#ifndef TERVALIS_RELEASE_REPO
#define TERVALIS_RELEASE_REPO ""
#endif
#ifndef TERVALIS_SITE_API_BASE
#define TERVALIS_SITE_API_BASE ""
#endif
#ifndef TERVALIS_SITE_GAME_ID
#define TERVALIS_SITE_GAME_ID "0"
#endif

namespace tervalis::net {
namespace {

std::mutex settings_mutex;
NetSettings settings;
bool loaded = false;

std::string value(const char* name, const char* built_in) {
    if (auto v = platform::get_env(name)) return *v;
    return built_in;
}

NetSettings read_settings() {
    NetSettings s;
    s.release_api = value("TERVALIS_RELEASE_API", TERVALIS_RELEASE_API);
    s.release_owner = value("TERVALIS_RELEASE_OWNER", TERVALIS_RELEASE_OWNER);
    s.release_repo = value("TERVALIS_RELEASE_REPO", TERVALIS_RELEASE_REPO);
    s.site_api_base = value("TERVALIS_SITE_API_BASE", TERVALIS_SITE_API_BASE);
    // Text that is not a plain unsigned number, or is too large for 64 bits, gives 0.
    s.site_game_id = parse_u64(trim(value("TERVALIS_SITE_GAME_ID", TERVALIS_SITE_GAME_ID))).value_or(0);
    return s;
}

} // namespace

NetSettings net_settings() {
    std::lock_guard lock(settings_mutex);
    if (!loaded) {
        settings = read_settings();
        loaded = true;
    }
    // Returned by value under the lock, so a later reload does not change what a caller already
    // holds.
    return settings;
}

void reload_net_settings() {
    std::lock_guard lock(settings_mutex);
    settings = read_settings();
    loaded = true;
}

} // namespace tervalis::net
