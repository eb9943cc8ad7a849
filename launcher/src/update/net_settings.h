// The addresses the launcher talks to over HTTPS: the release host's API with
// the project's owner and repository, and the mod site's API with the game's
// id there. Each is a value of the build; tests point one at their own
// server through its environment variable, read once at start.
#pragma once

#include <cstdint>
#include <string>

namespace tervalis::net {

struct NetSettings {
    std::string release_api;   // TERVALIS_RELEASE_API
    std::string release_owner; // TERVALIS_RELEASE_OWNER
    std::string release_repo;  // TERVALIS_RELEASE_REPO
    std::string site_api_base; // TERVALIS_SITE_API_BASE
    uint64_t site_game_id = 0; // TERVALIS_SITE_GAME_ID
};

// The build's values with the environment's over them; read on first use.
NetSettings net_settings();
// Reads them again (start-up calls it once; tests after changing a variable).
void reload_net_settings();

} // namespace tervalis::net
