/*
 * Asks GameBanana for mod lists, search results and single mods by running curl as a child
 * process, and turns the JSON answers into plain records. A URL is built, site_request runs curl
 * under size and time limits, parse_answer checks and parses the body, and the row and file
 * readers pick out the fields. A reader gives nullopt for a record it cannot use, so a bad record
 * drops out of its list, while a failed request or an unparsable body becomes a failed Result. The
 * functions named to_json and from_json carry the same records to and from the launcher's page.
 */
#include "mod_browse/site_client.h"

#include "platform/tool_names.h"
#include "setup/step_child.h"
#include "text.h"
#include "update/curl_request.h"
#include "update/net_settings.h"

namespace tervalis::browse {
namespace {

constexpr size_t kErrorLimit = 8192;
constexpr size_t kScreenshots = 6;
// Counted in code points, not bytes: mod_detail cuts a decoded string, so a multi-byte character
// is never split.
constexpr size_t kSummaryChars = 180;

// Writes null instead of leaving the key out, so the object keeps the same set of keys either way.
template <class T> void put_optional(ojson& j, const char* key, const std::optional<T>& v) {
    if (v)
        j[key] = *v;
    else
        j[key] = nullptr;
}

// A missing key and a null both give nullopt. A value of the wrong type makes get<T>() throw,
// unlike the json_ readers below, which answer nullopt.
template <class T> std::optional<T> get_optional(const ojson& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<T>();
}

// The pointer leads into `object` and is valid only while that object lives unchanged. A value
// that is not an object gives nullptr too, so an answer of an unexpected shape can be walked step
// by step without exceptions.
const ojson* member(const ojson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> json_text(const ojson& object, const char* key) {
    const ojson* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

bool json_true(const ojson& object, const char* key) {
    const ojson* v = member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

// Both kinds of bad body end as a failed Result that starts with `lead`: text that check_json_text
// rejects, and text that makes the parser throw.
Result<ojson> parse_answer(const std::string& body, const std::string& lead) {
    try {
        if (Status s = check_json_text(body); !s) return Result<ojson>::failure(lead + s.error());
        return ojson::parse(body);
    } catch (const std::exception& e) {
        return Result<ojson>::failure(lead + json_problem_text(e));
    }
}

// Works on one end only and takes off each repeat of `c` there: "a//" with `leading` false gives
// "a".
std::string strip_edges(std::string_view text, char c, bool leading) {
    if (leading)
        while (!text.empty() && text.front() == c)
            text.remove_prefix(1);
    else
        while (!text.empty() && text.back() == c)
            text.remove_suffix(1);
    return std::string(text);
}

} // namespace

// 12 is read, while "12" in quotes, 12.0 and -1 all give nullopt: the parser stores them as a
// string, a float and a signed number.
std::optional<uint64_t> json_u64(const ojson& object, const char* key) {
    const ojson* v = member(object, key);
    if (!v || !v->is_number_unsigned()) return std::nullopt;
    return v->get<uint64_t>();
}

ojson item_to_json(const BrowseModItem& i) {
    ojson j = ojson::object();
    j["source"] = i.source;
    j["id"] = i.id;
    put_optional(j, "gamebanana_id", i.gamebanana_id);
    j["name"] = i.name;
    j["author"] = i.author;
    put_optional(j, "version", i.version);
    put_optional(j, "category", i.category);
    j["summary"] = i.summary;
    put_optional(j, "thumbnail_url", i.thumbnail_url);
    j["page_url"] = i.page_url;
    j["updated_at"] = i.updated_at;
    put_optional(j, "downloads", i.downloads);
    put_optional(j, "likes", i.likes);
    put_optional(j, "views", i.views);
    return j;
}

ojson file_to_json(const BrowseFile& f) {
    ojson j = ojson::object();
    j["id"] = f.id;
    j["name"] = f.name;
    j["url"] = f.url;
    j["size_bytes"] = f.size_bytes;
    put_optional(j, "sha256", f.sha256);
    put_optional(j, "description", f.description);
    j["added_at"] = f.added_at;
    return j;
}

ojson detail_to_json(const BrowseDetail& d) {
    ojson j = ojson::object();
    j["item"] = item_to_json(d.item);
    j["description"] = d.description;
    j["screenshots"] = d.screenshots;
    ojson files = ojson::array();
    for (const BrowseFile& f : d.files)
        files.push_back(file_to_json(f));
    j["files"] = files;
    return j;
}

// Reverses item_to_json. Fields read with at() are required: a missing, null or wrongly typed one
// throws, so the object must have been checked before. file_from_json follows the same rule.
BrowseModItem item_from_json(const ojson& j) {
    BrowseModItem i;
    i.source = j.at("source").get<std::string>();
    i.id = j.at("id").get<std::string>();
    i.gamebanana_id = get_optional<std::string>(j, "gamebanana_id");
    i.name = j.at("name").get<std::string>();
    i.author = j.at("author").get<std::string>();
    i.version = get_optional<std::string>(j, "version");
    i.category = get_optional<std::string>(j, "category");
    i.summary = j.at("summary").get<std::string>();
    i.thumbnail_url = get_optional<std::string>(j, "thumbnail_url");
    i.page_url = j.at("page_url").get<std::string>();
    i.updated_at = j.at("updated_at").get<uint64_t>();
    i.downloads = get_optional<uint64_t>(j, "downloads");
    i.likes = get_optional<uint64_t>(j, "likes");
    i.views = get_optional<uint64_t>(j, "views");
    return i;
}

BrowseFile file_from_json(const ojson& j) {
    BrowseFile f;
    f.id = j.at("id").get<std::string>();
    f.name = j.at("name").get<std::string>();
    f.url = j.at("url").get<std::string>();
    f.size_bytes = j.at("size_bytes").get<uint64_t>();
    f.sha256 = get_optional<std::string>(j, "sha256");
    f.description = get_optional<std::string>(j, "description");
    f.added_at = j.at("added_at").get<uint64_t>();
    return f;
}

platform::ChildLaunch site_curl() {
    platform::ChildLaunch launch;
    launch.program = net::system32_tool(platform::kToolNames.curl);
    // --fail turns an HTTP error status into a non-zero exit code, so an error page is not taken
    // for an answer. --silent drops the progress meter and --show-error still puts the error text
    // on stderr, where site_request reads it. --proto-redir holds redirects to HTTPS as well, with
    // at most five of them.
    launch.args = {"--fail",   "--location",   "--max-redirs",  "5",
                   "--proto",  "=https",       "--proto-redir", "=https",
                   "--silent", "--show-error", "--user-agent",  "Tervalis-launcher"};
    // A stop of the launcher ends its requests at once, and none outlives it.
    launch.end_with_launcher = true;
    return launch;
}

Result<std::string> require_https(std::string_view url) {
    const std::string_view t = trim(url);
    if (t.size() >= 8 && t.substr(0, 8) == "https://") return std::string(t);
    return Result<std::string>::failure("Only HTTPS URLs are allowed.");
}

// The exit code is cleared first and set only when curl ran and failed. A refused URL, a curl that
// did not start, an oversized answer or invalid UTF-8 therefore gives a failure with `curl_exit`
// still 0.
Result<std::string> site_request(std::string_view url, uint32_t time_limit_s, int* curl_exit) {
    if (curl_exit) *curl_exit = 0;
    const auto https = require_https(url);
    if (!https) return https;
    platform::ChildLaunch launch = site_curl();
    for (const std::string& a :
         {std::string("--globoff"), std::string("--max-time"), std::to_string(time_limit_s),
          std::string("--connect-timeout"), std::string("10"), std::string("--max-filesize"),
          std::to_string(kAnswerLimit), *https})
        launch.args.push_back(a);
    const auto run = net::run_bounded(launch, kAnswerLimit, kErrorLimit);
    if (!run) return Result<std::string>::failure("Could not run curl: " + run.error());
    // Tested before the exit code, because curl is ended early in this case and its exit code
    // would hide the real reason.
    if (run->out_exceeded) return Result<std::string>::failure("The answer was too large.");
    if (run->exit_code != 0) {
        if (curl_exit) *curl_exit = run->exit_code;
        const std::string err = net::tool_text(run->err);
        if (!err.empty()) return Result<std::string>::failure(err);
        return Result<std::string>::failure(
            "Request failed (exit code: " + setup::exit_code_text(run->exit_code) + ")");
    }
    if (!is_valid_utf8(run->out))
        return Result<std::string>::failure(
            "Invalid UTF-8 response: the answer holds a byte sequence that is not UTF-8");
    return run->out;
}

// Text of nothing but whitespace counts as missing, so an optional field never holds an empty
// string from here.
std::optional<std::string> nonempty_trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view t = trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Makes plain text from the site's HTML in three passes: tags are removed, with some turned into
// line breaks, then entities are decoded and tags that this uncovers are removed, and last the
// lines are trimmed and runs of empty lines cut to one.
std::optional<std::string> unescape_html(const std::optional<std::string>& html) {
    if (!html) return std::nullopt;
    std::string out;
    std::string tag;
    bool in_tag = false;
    for (char c : *html) {
        if (!in_tag) {
            if (c == '<') {
                in_tag = true;
                tag.clear();
            } else {
                out += c;
            }
            continue;
        }
        if (c == '>') {
            in_tag = false;
            // Only <br> and closing block tags break the line, so a paragraph gives one break and
            // not two. "<BR />" folds to "br /" and matches, and "</h2>" matches by "/h".
            const std::string t = fold_ascii(trim(tag));
            if (t.starts_with("br") || t.starts_with("/p") || t.starts_with("/h") || t.starts_with("/li") ||
                t.starts_with("/div"))
                out += '\n';
        } else if (tag.size() < 32) {
            // The test above needs only the start of a tag, so a long one with many attributes is
            // kept to its first 32 bytes.
            tag += c;
        }
    }
    static const std::pair<const char*, const char*> kEntities[] = {
        {"&lt;", "<"},   {"&gt;", ">"},   {"&quot;", "\""}, {"&#39;", "'"},
        {"&#x27;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "},  {"&amp;", "&"}};
    // &amp; has to come last. "&amp;lt;" then ends as the text "&lt;"; decoded first, it would
    // become "<" and could be taken for a tag below.
    for (const auto& [from, to] : kEntities)
        out = replace_all(std::move(out), from, to);
    // "&lt;b&gt;x" is "<b>x" by now and becomes "x". `lt` stays where it is after an erase, since
    // the following text has moved up to that place. A "<" with no ">" after it is kept as text.
    for (size_t lt = out.find('<'); lt != std::string::npos; lt = out.find('<', lt)) {
        const size_t gt = out.find('>', lt);
        if (gt == std::string::npos) break;
        out.erase(lt, gt - lt + 1);
    }
    std::vector<std::string> lines;
    bool last_empty = true; // before the first line: empty lines are dropped
    size_t start = 0;
    while (start <= out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line(trim(std::string_view(out).substr(start, end - start)));
        start = end + 1;
        // Drops an empty line that follows another or comes before any text: "a", "", "", "b"
        // keeps one empty line between a and b.
        if (line.empty() && last_empty) continue;
        lines.push_back(line);
        last_empty = line.empty();
    }
    return std::string(trim(join(lines, "\n")));
}

// Prefers _sFile530, then _sFile220 if `allow_small` is set, then _sFile. Thumbnails allow the
// small one and screenshots do not.
std::optional<std::string> image_url(const ojson& media, bool allow_small) {
    const auto base = json_text(media, "_sBaseUrl");
    if (!base) return std::nullopt;
    std::optional<std::string> file = json_text(media, "_sFile530");
    if (!file && allow_small) file = json_text(media, "_sFile220");
    if (!file) file = json_text(media, "_sFile");
    if (!file) return std::nullopt;
    // Exactly one slash joins the parts, however they were written: "a/" and "/b.jpg" give
    // "a/b.jpg".
    const std::string url = strip_edges(*base, '/', false) + "/" + strip_edges(*file, '/', true);
    if (!url.starts_with("https://")) return std::nullopt;
    return url;
}

// Used for rows of a listing and for a mod's profile answer alike. Only a numeric ID and a
// non-blank name are required; an obsolete mod is refused like an unreadable one, and the other
// fields fall back to a default or stay unset.
std::optional<BrowseModItem> parse_site_row(const ojson& row) {
    if (json_true(row, "_bIsObsolete")) return std::nullopt;
    const auto id = json_u64(row, "_idRow");
    if (!id) return std::nullopt;
    const auto name = nonempty_trimmed(json_text(row, "_sName"));
    if (!name) return std::nullopt;
    BrowseModItem i;
    i.source = "gamebanana";
    i.id = std::to_string(*id);
    i.gamebanana_id = i.id;
    i.name = *name;
    const ojson* submitter = member(row, "_aSubmitter");
    const auto author = submitter ? json_text(*submitter, "_sName") : std::nullopt;
    i.author = std::string(trim(author.value_or("Unknown")));
    i.version = nonempty_trimmed(json_text(row, "_sVersion"));
    const ojson* category = member(row, "_aRootCategory");
    i.category = category ? nonempty_trimmed(json_text(*category, "_sName")) : std::nullopt;
    i.page_url = json_text(row, "_sProfileUrl").value_or("");
    // A zero update time counts as none, so the modification time is tried next, then the time of
    // adding, and 0 is left when all are missing.
    if (const auto u = json_u64(row, "_tsDateUpdated"); u && *u != 0)
        i.updated_at = *u;
    else if (const auto m = json_u64(row, "_tsDateModified"))
        i.updated_at = *m;
    else
        i.updated_at = json_u64(row, "_tsDateAdded").value_or(0);
    i.likes = json_u64(row, "_nLikeCount");
    i.views = json_u64(row, "_nViewCount");
    i.downloads = json_u64(row, "_nDownloadCount");
    if (const ojson* media = member(row, "_aPreviewMedia")) {
        const ojson* images = member(*media, "_aImages");
        if (images && images->is_array() && !images->empty()) i.thumbnail_url = image_url((*images)[0], true);
    }
    i.summary = unescape_html(json_text(row, "_sDescription")).value_or("");
    return i;
}

// Archived files are left out, as are those without an ID, a name or an HTTPS download URL. A
// missing size or date becomes 0, and sha256 stays unset because nothing is read for it.
std::optional<BrowseFile> parse_site_file(const ojson& file) {
    if (json_true(file, "_bIsArchived")) return std::nullopt;
    const auto id = json_u64(file, "_idRow");
    const auto name = json_text(file, "_sFile");
    const auto url = json_text(file, "_sDownloadUrl");
    if (!id || !name || !url || !url->starts_with("https://")) return std::nullopt;
    BrowseFile f;
    f.id = std::to_string(*id);
    f.name = *name;
    f.url = *url;
    f.size_bytes = json_u64(file, "_nFilesize").value_or(0);
    f.description = nonempty_trimmed(json_text(file, "_sDescription"));
    f.added_at = json_u64(file, "_tsDateAdded").value_or(0);
    return f;
}

std::string encode_query(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters for bytes from 0x80 up: a signed one would give a negative table
    // index. 0xC3 splits into 12 and 3 and is written "%C3"; a space becomes "%20".
    for (unsigned char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Text in the query selects the search address, otherwise the plain index is used. The two know
// different orders: search has one date order for "newest" and "updated", and one popularity order
// for "downloads" and "popular". An unknown sort means best match in a search and most liked in
// the index.
std::string site_listing_url(std::string_view sort, std::string_view query, uint32_t page) {
    const net::NetSettings s = net::net_settings();
    const std::string_view q = trim(query);
    const std::string common =
        "?_nPerpage=" + std::to_string(kSitePageSize) + "&_nPage=" + std::to_string(page);
    if (!q.empty()) {
        const char* order = sort == "newest" || sort == "updated"      ? "date"
                            : sort == "downloads" || sort == "popular" ? "popularity"
                                                                       : "best_match";
        return s.site_api_base + "/apiv11/Util/Search/Results" + common +
               "&_idGameRow=" + std::to_string(s.site_game_id) + "&_sModelName=Mod&_sOrder=" + order +
               "&_sSearchString=" + encode_query(q);
    }
    const char* list_sort = sort == "newest"      ? "Generic_Newest"
                            : sort == "updated"   ? "Generic_LatestModified"
                            : sort == "downloads" ? "Generic_MostDownloaded"
                                                  : "Generic_MostLiked";
    return s.site_api_base + "/apiv11/Mod/Index" + common +
           "&_aFilters%5BGeneric_Game%5D=" + std::to_string(s.site_game_id) + "&_sSort=" + list_sort;
}

Result<SiteListing> site_listing(std::string_view sort, std::string_view query, uint32_t page) {
    const auto body = site_request(site_listing_url(sort, query, page), 15);
    if (!body) return Result<SiteListing>::failure(body.error());
    const auto answer = parse_answer(*body, "Invalid GameBanana response: ");
    if (!answer) return Result<SiteListing>::failure(answer.error());
    SiteListing listing;
    const ojson* records = member(*answer, "_aRecords");
    if (records && records->is_array())
        for (const ojson& row : *records)
            if (auto item = parse_site_row(row)) listing.items.push_back(std::move(*item));
    const ojson* meta = member(*answer, "_aMetadata");
    const ojson* complete = meta ? member(*meta, "_bIsComplete") : nullptr;
    // Another page is offered only if the site says outright that the list is incomplete and this
    // page had records. A missing flag or an empty page ends the paging. Raw records are counted,
    // so a page whose rows were all refused can still lead on to the next.
    listing.has_more = complete && complete->is_boolean() && !complete->get<bool>() && records &&
                       records->is_array() && !records->empty();
    return listing;
}

Result<BrowseDetail> mod_detail(const std::string& id) {
    using R = Result<BrowseDetail>;
    // The ID becomes part of the URL's path, so digits alone are let through; a slash or question
    // mark would change the address asked for.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
        return R::failure("Invalid GameBanana mod ID: " + id);
    const auto body =
        site_request(net::net_settings().site_api_base + "/apiv11/Mod/" + id + "/ProfilePage", 15);
    if (!body) return R::failure(body.error());
    const auto answer = parse_answer(*body, "Invalid GameBanana profile response: ");
    if (!answer) return R::failure(answer.error());
    auto item = parse_site_row(*answer);
    if (!item) return R::failure("Could not parse GameBanana mod details.");
    BrowseDetail d;
    d.item = std::move(*item);
    d.description = unescape_html(json_text(*answer, "_sText")).value_or("");
    // Description and summary stand in for each other, and the order counts: an empty description
    // takes the summary first, then an empty summary takes the first line of the description. If
    // the site gave neither, both stay empty.
    if (d.description.empty()) d.description = d.item.summary;
    if (d.item.summary.empty()) {
        const std::u32string first = decode_utf8(d.description.substr(0, d.description.find('\n')));
        d.item.summary = encode_utf8(std::u32string_view(first).substr(0, kSummaryChars));
    }
    if (const ojson* media = member(*answer, "_aPreviewMedia")) {
        const ojson* images = member(*media, "_aImages");
        if (images && images->is_array())
            for (const ojson& m : *images) {
                // Counts the URLs collected, not the images seen, so an unusable image does not
                // use up one of the six places.
                if (d.screenshots.size() == kScreenshots) break;
                if (auto url = image_url(m, false)) d.screenshots.push_back(*url);
            }
    }
    const ojson* files = member(*answer, "_aFiles");
    if (files && files->is_array())
        for (const ojson& f : *files)
            if (auto file = parse_site_file(f)) d.files.push_back(std::move(*file));
    return d;
}

} // namespace tervalis::browse
