// The mod registry (a JSON document at an HTTPS address of the player's
// settings) and the two browse commands' bodies, which put the registry's
// mods beside the mod site's.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mod_browse/site_client.h"

namespace tervalis::browse {

struct RegistryFile {
    std::string id, name, url;
    uint64_t size_bytes = 0;
    std::optional<std::string> sha256, description;
    uint64_t added_at = 0;
};

struct RegistryMod {
    std::string id, name, author;
    std::optional<std::string> version, category;
    std::string summary, description;
    std::optional<std::string> thumbnail_url;
    std::string page_url;
    std::vector<std::string> screenshots;
    std::optional<uint64_t> downloads, likes;
    uint64_t updated_at = 0;
    std::optional<uint64_t> gamebanana_id;
    std::vector<RegistryFile> files;
};

struct BrowseResult {
    std::vector<BrowseModItem> items;
    bool has_more = false;
    uint32_t page = 1;
    std::optional<std::string> registry_error, gamebanana_error;
};

inline constexpr size_t kRegistryListed = 40;

// The document's mods, or "Invalid mod registry JSON: ..." for any fault in it.
Result<std::vector<RegistryMod>> read_registry(std::string_view text);
Result<std::vector<RegistryMod>> fetch_registry(const std::string& address);
std::string registry_id(const RegistryMod& mod);
std::optional<BrowseModItem> registry_item(const RegistryMod& mod);

struct RegistryListing {
    std::vector<BrowseModItem> items;
    std::set<std::string> linked;
};
Result<RegistryListing> registry_listing(const std::string& address, const std::string& sort,
                                         const std::string& query);
Result<BrowseDetail> registry_detail(const std::string& address, const std::string& id);

BrowseResult browse_mods(const std::string& address, const std::string& source, const std::string& sort,
                         const std::string& query, uint32_t page);
Result<BrowseDetail> browse_detail(const std::string& address, const std::string& source,
                                   const std::string& id);
ojson browse_result_to_json(const BrowseResult& result);

// Forgets the site items fetched for linked registry entries.
void clear_detail_cache();

} // namespace tervalis::browse
