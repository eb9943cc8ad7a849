/*
 * Reads the registry document strictly into RegistryMod entries, turns them into the same items
 * the mod site gives, and joins both lists into one page. A listing runs from browse_mods through
 * registry_listing and fetch_registry to read_registry, then through registry_item for each listed
 * entry. An entry with a gamebanana_id is linked: its item comes from the site through mod_detail,
 * with the entry's own texts laid over it. Items fetched that way are shared between calls in
 * detail_cache, which is touched only under cache_mutex. Faults in the document are thrown while
 * reading and become a failed Result in read_registry.
 */
#include "mod_browse/registry.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "text.h"

namespace tervalis::browse {
namespace {

constexpr uint32_t kRegistryTimeLimit = 10;
constexpr auto kCacheAge = std::chrono::seconds(600);

struct CachedItem {
    std::chrono::steady_clock::time_point fetched;
    BrowseModItem item;
};
// Guards detail_cache and is not held during a request to the site. Two threads may therefore
// fetch the same mod at once, and the later one overwrites the entry.
std::mutex cache_mutex;
// Keyed by gamebanana_id. An entry past its age is replaced at the next successful fetch, not
// removed; only clear_detail_cache() empties the map.
std::map<uint64_t, CachedItem> detail_cache;

// Reading the document: any fault anywhere makes the whole registry unreadable.
struct Fault {
    std::string text;
};

// Works on a document parsed with parse_json_marking_repeats. It looks at one object only, so each
// reader calls it for its own object.
void no_repeats(const ojson& object, const char* what) {
    const auto repeated = repeated_members(object);
    if (!repeated.empty()) throw Fault{std::string("duplicate field `") + repeated[0] + "` in " + what};
}

// Null means the key is absent; a JSON null gives a pointer to that value. The pointer is into
// `object` and lasts no longer than it.
const ojson* field(const ojson& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

[[noreturn]] void wrong(const char* key, const char* expected) {
    throw Fault{std::string("invalid type for `") + key + "`: expected " + expected};
}

// An absent key gives an empty string unless it is required. A JSON null is a fault here, unlike
// in optional_text.
std::string text(const ojson& o, const char* key, bool required = false) {
    const ojson* v = field(o, key);
    if (!v) {
        if (required) throw Fault{std::string("missing field `") + key + "`"};
        return {};
    }
    if (!v->is_string()) wrong(key, "a string");
    return v->get<std::string>();
}

std::optional<std::string> optional_text(const ojson& o, const char* key) {
    const ojson* v = field(o, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) wrong(key, "a string or null");
    return v->get<std::string>();
}

// Absent is accepted in both modes; `nullable` decides only whether a JSON null is too. Negative
// and fractional numbers are faults.
std::optional<uint64_t> optional_count(const ojson& o, const char* key, bool nullable = true) {
    const ojson* v = field(o, key);
    if (!v || (nullable && v->is_null())) return std::nullopt;
    if (!v->is_number_unsigned())
        wrong(key, nullable ? "an unsigned integer or null" : "an unsigned integer");
    return v->get<uint64_t>();
}

// Null when the key is absent, which callers treat as an empty list. A JSON null is a fault, as it
// is not an array.
const ojson* list(const ojson& o, const char* key) {
    const ojson* v = field(o, key);
    if (v && !v->is_array()) wrong(key, "an array");
    return v;
}

RegistryFile read_file(const ojson& f) {
    if (!f.is_object()) throw Fault{"a file entry is not an object"};
    no_repeats(f, "a file entry");
    RegistryFile r;
    // The name and the address are the only members that must be there.
    r.name = text(f, "name", true);
    r.url = text(f, "url", true);
    r.id = text(f, "id");
    r.size_bytes = optional_count(f, "size_bytes", false).value_or(0);
    r.sha256 = optional_text(f, "sha256");
    r.description = optional_text(f, "description");
    r.added_at = optional_count(f, "added_at", false).value_or(0);
    return r;
}

// No member of a mod is required at this stage: registry_item decides later whether the entry can
// be shown, so a mod without a name does not spoil the document.
RegistryMod read_mod(const ojson& m) {
    if (!m.is_object()) throw Fault{"a mod entry is not an object"};
    no_repeats(m, "a mod entry");
    RegistryMod r;
    r.id = text(m, "id");
    r.name = text(m, "name");
    r.author = text(m, "author");
    r.version = optional_text(m, "version");
    r.category = optional_text(m, "category");
    r.summary = text(m, "summary");
    r.description = text(m, "description");
    r.thumbnail_url = optional_text(m, "thumbnail_url");
    r.page_url = text(m, "page_url");
    if (const ojson* shots = list(m, "screenshots"))
        for (const ojson& s : *shots) {
            if (!s.is_string()) wrong("screenshots", "an array of strings");
            r.screenshots.push_back(s.get<std::string>());
        }
    r.downloads = optional_count(m, "downloads");
    r.likes = optional_count(m, "likes");
    r.updated_at = optional_count(m, "updated_at", false).value_or(0);
    r.gamebanana_id = optional_count(m, "gamebanana_id");
    if (const ojson* files = list(m, "files"))
        for (const ojson& f : *files)
            r.files.push_back(read_file(f));
    return r;
}

bool https(const std::optional<std::string>& url) {
    return url && url->starts_with("https://");
}

std::optional<std::string> trimmed_text(const std::string& text) {
    return nonempty_trimmed(std::optional(text));
}

// The site item of a linked entry, with the entry's own texts over it.
BrowseModItem linked_item(BrowseModItem site, const RegistryMod& mod) {
    site.source = "registry";
    // The entry's own id replaces the site's, because registry_detail later looks the mod up by
    // it. `site` is a copy, so the cached item stays as the site gave it.
    site.id = registry_id(mod);
    site.gamebanana_id = std::to_string(*mod.gamebanana_id);
    // A blank text in the entry leaves the site's text in place.
    if (auto name = trimmed_text(mod.name)) site.name = *name;
    if (auto summary = trimmed_text(mod.summary)) site.summary = *summary;
    if (auto category = nonempty_trimmed(mod.category)) site.category = category;
    return site;
}

// Folds only the haystack: the needle must already be folded.
bool contains_folded(const std::string& haystack, const std::string& needle) {
    return fold_ascii(haystack).find(needle) != std::string::npos;
}

} // namespace

Result<std::vector<RegistryMod>> read_registry(std::string_view body) {
    using R = Result<std::vector<RegistryMod>>;
    const auto parsed = parse_json_marking_repeats(body);
    if (!parsed) return R::failure("Invalid mod registry JSON: " + parsed.error());
    try {
        const ojson& doc = *parsed;
        if (!doc.is_object()) throw Fault{"the document is not an object"};
        no_repeats(doc, "the document");
        std::vector<RegistryMod> mods;
        // A document without "mods" is valid and gives an empty list.
        if (const ojson* entries = list(doc, "mods"))
            for (const ojson& m : *entries)
                mods.push_back(read_mod(m));
        return mods;
    } catch (const Fault& f) {
        return R::failure("Invalid mod registry JSON: " + f.text);
    }
}

Result<std::vector<RegistryMod>> fetch_registry(const std::string& address) {
    using R = Result<std::vector<RegistryMod>>;
    // A blank address means that no registry is set, which is an empty list without a request, not
    // an error.
    if (trim(address).empty()) return std::vector<RegistryMod>{};
    int curl_exit = 0;
    const auto body = site_request(address, kRegistryTimeLimit, &curl_exit);
    if (!body) {
        // Only the server's "not found" means an empty registry: curl's --fail
        // ends with 22 and names the status. A host or port that merely holds
        // "404" in its name is a real failure.
        if (curl_exit == 22 && body.error().ends_with("The requested URL returned error: 404"))
            return std::vector<RegistryMod>{};
        return R::failure(body.error());
    }
    return read_registry(*body);
}

// The entry's own id wins. A blank id with gamebanana_id 1234 gives "gb-1234", and an entry with
// neither gives an empty string, which registry_item refuses for want of a way to find it again.
std::string registry_id(const RegistryMod& mod) {
    if (auto id = trimmed_text(mod.id)) return *id;
    if (mod.gamebanana_id) return "gb-" + std::to_string(*mod.gamebanana_id);
    return {};
}

std::optional<BrowseModItem> registry_item(const RegistryMod& mod) {
    if (mod.gamebanana_id) {
        const uint64_t n = *mod.gamebanana_id;
        const auto now = std::chrono::steady_clock::now();
        {
            // The lock covers the lookup and the copying of the item into the return value, so
            // another thread cannot replace it halfway.
            std::lock_guard lock(cache_mutex);
            const auto it = detail_cache.find(n);
            if (it != detail_cache.end() && now - it->second.fetched < kCacheAge)
                return linked_item(it->second.item, mod);
        }
        const auto detail = mod_detail(std::to_string(n));
        // The failure is not cached: the entry is missing from this listing, and the next one asks
        // the site again.
        if (!detail) return std::nullopt;
        {
            std::lock_guard lock(cache_mutex);
            // The clock is read again, so that the age counts from the arrival of the answer and
            // not from before the request.
            detail_cache[n] = CachedItem{std::chrono::steady_clock::now(), detail->item};
        }
        return linked_item(detail->item, mod);
    }
    BrowseModItem i;
    i.id = registry_id(mod);
    if (i.id.empty() || trim(mod.name).empty()) return std::nullopt;
    i.source = "registry";
    i.name = mod.name;
    i.author = trim(mod.author).empty() ? "Unknown" : mod.author;
    i.version = nonempty_trimmed(mod.version);
    i.category = nonempty_trimmed(mod.category);
    i.summary = mod.summary;
    i.page_url = mod.page_url;
    i.updated_at = mod.updated_at;
    i.downloads = mod.downloads;
    i.likes = mod.likes;
    // An address that is not HTTPS is dropped, and the item is shown without a thumbnail.
    if (https(mod.thumbnail_url)) i.thumbnail_url = mod.thumbnail_url;
    return i;
}

Result<RegistryListing> registry_listing(const std::string& address, const std::string& sort,
                                         const std::string& query) {
    const auto mods = fetch_registry(address);
    if (!mods) return Result<RegistryListing>::failure(mods.error());
    RegistryListing listing;
    // The limit counts entries of the document before the search, so a match in the 41st place is
    // not found. It also bounds the site requests made for linked entries, which run one after
    // another.
    for (size_t i = 0; i < mods->size() && i < kRegistryListed; ++i)
        if (auto item = registry_item((*mods)[i])) listing.items.push_back(std::move(*item));
    const std::string q = fold_ascii(trim(query));
    if (!q.empty())
        std::erase_if(listing.items, [&](const BrowseModItem& i) {
            return !contains_folded(i.name, q) && !contains_folded(i.summary, q) &&
                   !contains_folded(i.author, q);
        });
    // Any other sort name means by likes. A missing count ranks as 0.
    const auto key = [&](const BrowseModItem& i) -> uint64_t {
        if (sort == "downloads") return i.downloads.value_or(0);
        if (sort == "newest" || sort == "updated") return i.updated_at;
        return i.likes.value_or(0);
    };
    // Highest first. Equal keys keep the order of the document: likes of 5, none and 5 give the
    // first, the third, then the second.
    std::stable_sort(listing.items.begin(), listing.items.end(),
                     [&](const BrowseModItem& a, const BrowseModItem& b) { return key(a) > key(b); });
    // Collected after the search has removed items, so an entry that is not shown does not hide
    // the site's own item for that mod.
    for (const BrowseModItem& i : listing.items)
        if (i.gamebanana_id) listing.linked.insert(*i.gamebanana_id);
    return listing;
}

Result<BrowseDetail> registry_detail(const std::string& address, const std::string& id) {
    using R = Result<BrowseDetail>;
    const auto mods = fetch_registry(address);
    if (!mods) return R::failure(mods.error());
    const auto it =
        std::find_if(mods->begin(), mods->end(), [&](const RegistryMod& m) { return registry_id(m) == id; });
    if (it == mods->end()) return R::failure("Mod \"" + id + "\" not found in registry.");
    const RegistryMod& mod = *it;
    if (mod.gamebanana_id) {
        // Asks the site each time, since the cache holds only the item and not the description or
        // files. For a linked entry these come from the site, and the entry's own screenshots and
        // files are not used.
        auto detail = mod_detail(std::to_string(*mod.gamebanana_id));
        if (!detail) return detail;
        detail->item = linked_item(detail->item, mod);
        if (auto description = trimmed_text(mod.description)) detail->description = *description;
        return detail;
    }
    auto item = registry_item(mod);
    // Reached when the entry has a blank name, or when an empty id was asked for and matched an
    // entry without one.
    if (!item) return R::failure("Invalid registry entry \"" + id + "\".");
    BrowseDetail d;
    d.item = std::move(*item);
    d.description = trim(mod.description).empty() ? mod.summary : mod.description;
    for (const std::string& s : mod.screenshots)
        if (s.starts_with("https://")) d.screenshots.push_back(s);
    for (size_t i = 0; i < mod.files.size(); ++i) {
        const RegistryFile& f = mod.files[i];
        if (!f.url.starts_with("https://")) continue;
        BrowseFile b;
        // The index is the place in the document and counts skipped files too: if the first file
        // is not HTTPS and the second has no id, the second is "f-1".
        b.id = f.id.empty() ? "f-" + std::to_string(i) : f.id;
        b.name = f.name;
        b.url = f.url;
        b.size_bytes = f.size_bytes;
        b.added_at = f.added_at;
        b.sha256 = nonempty_trimmed(f.sha256);
        b.description = nonempty_trimmed(f.description);
        d.files.push_back(std::move(b));
    }
    return d;
}

BrowseResult browse_mods(const std::string& address, const std::string& source, const std::string& sort,
                         const std::string& query, uint32_t page) {
    BrowseResult result;
    // Pages count from 1, and 0 is taken as the first.
    result.page = page == 0 ? 1 : page;
    std::set<std::string> linked;
    // The registry is not paged: its items all come on page 1, ahead of the site's.
    if ((source == "all" || source == "registry") && result.page == 1) {
        auto listing = registry_listing(address, sort, query);
        // A failed registry is noted in the result and the site is still asked, so the page can
        // show one source without the other.
        if (!listing) {
            result.registry_error = listing.error();
        } else {
            result.items = std::move(listing->items);
            linked = std::move(listing->linked);
        }
    }
    if (source == "all" || source == "gamebanana") {
        auto site = site_listing(sort, query, result.page);
        if (!site) {
            result.gamebanana_error = site.error();
        } else {
            // Only the site's listing can say that more pages follow.
            result.has_more = site->has_more;
            // Leaves out a site item whose id belongs to a linked registry item already on this
            // page, so the mod appears once, with the registry's texts.
            for (BrowseModItem& i : site->items)
                if (!linked.count(i.id)) result.items.push_back(std::move(i));
        }
    }
    return result;
}

Result<BrowseDetail> browse_detail(const std::string& address, const std::string& source,
                                   const std::string& id) {
    if (source == "registry") return registry_detail(address, id);
    // Every source name other than "registry" goes to the mod site.
    return mod_detail(id);
}

ojson browse_result_to_json(const BrowseResult& r) {
    ojson j = ojson::object();
    ojson items = ojson::array();
    for (const BrowseModItem& i : r.items)
        items.push_back(item_to_json(i));
    j["items"] = items;
    j["has_more"] = r.has_more;
    j["page"] = r.page;
    // Both error keys are written each time, as null when that source did not fail or was not
    // asked.
    if (r.registry_error)
        j["registry_error"] = *r.registry_error;
    else
        j["registry_error"] = nullptr;
    if (r.gamebanana_error)
        j["gamebanana_error"] = *r.gamebanana_error;
    else
        j["gamebanana_error"] = nullptr;
    return j;
}

// A request under way in registry_item can still store its item after this returns.
void clear_detail_cache() {
    std::lock_guard lock(cache_mutex);
    detail_cache.clear();
}

} // namespace tervalis::browse
