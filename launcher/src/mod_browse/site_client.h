// The mod site client: the curl command of every mod-site request, the HTTPS
// rule, the request runner with its limits, the readers of the site's mod
// and file records, a page of the site's list or search, and one mod's
// details.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_read.h"
#include "platform/process.h"
#include "result.h"

namespace tervalis::browse {

struct BrowseModItem {
    std::string source, id;
    std::optional<std::string> gamebanana_id;
    std::string name, author;
    std::optional<std::string> version, category;
    std::string summary;
    std::optional<std::string> thumbnail_url;
    std::string page_url;
    uint64_t updated_at = 0;
    std::optional<uint64_t> downloads, likes, views;
    bool operator==(const BrowseModItem&) const = default;
};

struct BrowseFile {
    std::string id, name, url;
    uint64_t size_bytes = 0;
    std::optional<std::string> sha256, description;
    uint64_t added_at = 0;
    bool operator==(const BrowseFile&) const = default;
};

struct BrowseDetail {
    BrowseModItem item;
    std::string description;
    std::vector<std::string> screenshots;
    std::vector<BrowseFile> files;
};

inline constexpr size_t kSitePageSize = 15;
inline constexpr size_t kAnswerLimit = 2097152;

ojson item_to_json(const BrowseModItem& item);
ojson file_to_json(const BrowseFile& file);
ojson detail_to_json(const BrowseDetail& detail);
// From the page's records (the router checked members and types).
BrowseModItem item_from_json(const ojson& j);
BrowseFile file_from_json(const ojson& j);

platform::ChildLaunch site_curl();
Result<std::string> require_https(std::string_view url);
// The answer body, or curl's error text. Reads at most the answer limit and
// one byte more: a longer answer ends curl, whatever length it announced.
// `curl_exit` (when given) receives curl's exit code of a failed request (0 otherwise).
Result<std::string> site_request(std::string_view url, uint32_t time_limit_s, int* curl_exit = nullptr);

std::optional<std::string> nonempty_trimmed(const std::optional<std::string>& text);
std::optional<std::string> unescape_html(const std::optional<std::string>& html);
std::optional<std::string> image_url(const ojson& media, bool allow_small);
std::optional<BrowseModItem> parse_site_row(const ojson& row);
std::optional<BrowseFile> parse_site_file(const ojson& file);

// Byte-wise percent encoding of a query (letters, digits and -._~ stay).
std::string encode_query(std::string_view text);
std::string site_listing_url(std::string_view sort, std::string_view query, uint32_t page);
struct SiteListing {
    std::vector<BrowseModItem> items;
    bool has_more = false;
};
Result<SiteListing> site_listing(std::string_view sort, std::string_view query, uint32_t page);
Result<BrowseDetail> mod_detail(const std::string& id);

// The JSON value as an unsigned integer: only a non-negative whole number.
std::optional<uint64_t> json_u64(const ojson& object, const char* key);

} // namespace tervalis::browse
