/*
 * Asks the release host for its latest release and reports whether it is newer than the given
 * version. The request goes out through curl with bounded output; the JSON answer is reduced to a
 * Release, which is then written into the result object with the comparison. Reading the host's
 * answer tolerates missing or mistyped fields, while release_from_json expects the exact shape
 * release_to_json writes. Failures to run curl, reach the host or parse its answer come back as a
 * failed Result with a message.
 */
#include "update/release_check.h"

#include "platform/env.h"
#include "platform/tool_names.h"
#include "text.h"
#include "update/curl_request.h"
#include "update/net_settings.h"
#include "version.h"

namespace tervalis::update {
namespace {

constexpr size_t kAnswerLimit = 8u << 20; // a release answer is a few KiB
constexpr size_t kErrorLimit = 8192;

std::string_view strip_v(std::string_view text) {
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V'))
        text.remove_prefix(1);
    return text;
}

std::string text_of(const ojson& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    // A value of another type is treated like a missing one, so get cannot throw here.
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

std::optional<Version> parse_version(std::string_view text) {
    text = strip_v(trim(text));
    Version v{0, 0, 0};
    // Reads up to three parts and ignores what follows. "v1.4-rc2.7" gives 1, 4, 7 because each
    // part counts only its leading digits, and "2" gives 2, 0, 0.
    for (size_t part = 0; part < 3; ++part) {
        const size_t dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        size_t digits = 0;
        while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9')
            ++digits;
        const auto value = digits ? parse_u64(piece.substr(0, digits)) : std::nullopt;
        // Only the first part must hold a number. A later one without digits, or too large for 64
        // bits, becomes 0.
        if (!value && part == 0) return std::nullopt;
        v[part] = value.value_or(0);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return v;
}

bool is_newer(std::string_view latest, std::string_view current) {
    const auto a = parse_version(latest), b = parse_version(current);
    // Parts compare as numbers, so 1.10.0 is newer than 1.9.0. If either text cannot be read the
    // answer is false, and no update is announced.
    return a && b && *a > *b;
}

ojson release_to_json(const Release& r) {
    ojson j = ojson::object();
    j["version"] = r.version;
    j["name"] = r.name;
    j["notes"] = r.notes;
    j["page"] = r.page;
    j["asset_name"] = r.asset_name;
    j["asset_url"] = r.asset_url;
    j["size"] = r.size;
    j["sha256"] = r.sha256;
    return j;
}

Release release_from_json(const ojson& j) {
    Release r;
    // at() and get throw on a missing key or a wrong type, so callers must expect exceptions. The
    // keys have to stay in step with release_to_json.
    r.version = j.at("version").get<std::string>();
    r.name = j.at("name").get<std::string>();
    r.notes = j.at("notes").get<std::string>();
    r.page = j.at("page").get<std::string>();
    r.asset_name = j.at("asset_name").get<std::string>();
    r.asset_url = j.at("asset_url").get<std::string>();
    r.size = j.at("size").get<uint64_t>();
    r.sha256 = j.at("sha256").get<std::string>();
    return r;
}

Release release_from_answer(const ojson& answer, std::string_view asset_suffix) {
    Release r;
    const std::string tag = text_of(answer, "tag_name");
    r.version = std::string(strip_v(tag));
    const std::string name = text_of(answer, "name");
    r.name = name.empty() ? tag : name;
    r.notes = replace_all(text_of(answer, "body"), "\r\n", "\n");
    r.page = text_of(answer, "html_url");
    const auto assets = answer.is_object() ? answer.find("assets") : answer.end();
    // A release without an asset list still comes back with its version, name, notes and page.
    if (assets == answer.end() || !assets->is_array()) return r;
    for (const ojson& a : *assets) {
        const std::string n = text_of(a, "name");
        // The first asset in the answer's order that has a known prefix and the wanted suffix is
        // taken; the loop ends there.
        if (!(starts_with(n, "Tervalis-") || starts_with(n, "qorn-recomp-")) || !n.ends_with(asset_suffix))
            continue;
        r.asset_name = n;
        r.asset_url = text_of(a, "browser_download_url");
        // The name matched a prefix above, so this element is known to be an object.
        const auto size = a.find("size");
        if (size != a.end() && size->is_number_unsigned()) r.size = size->get<uint64_t>();
        const std::string digest = text_of(a, "digest");
        // 7 is the length of "sha256:". Lower case gives the hex digits one form for comparing; a
        // digest with another prefix is ignored.
        if (starts_with(digest, "sha256:")) r.sha256 = fold_ascii(digest.substr(7));
        break;
    }
    return r;
}

Result<ojson> fetch_latest_release(const std::string& current, bool package) {
    const net::NetSettings s = net::net_settings();
    const std::string url =
        s.release_api + "/repos/" + s.release_owner + "/" + s.release_repo + "/releases/latest";
    platform::ChildLaunch launch = net::curl_command();
    for (const char* a : {"--retry", "2", "--retry-all-errors", "--max-time", "30", "--header",
                          "Accept: application/vnd.corvane+json"})
        launch.args.push_back(a);
    // HTTPS only, redirects included: the answer decides what gets installed.
    for (const char* a : {"--proto", "=https", "--proto-redir", "=https"})
        launch.args.push_back(a);
    launch.args.push_back(url);
    const auto run = net::run_bounded(launch, kAnswerLimit, kErrorLimit);
    if (!run)
        return Result<ojson>::failure("cannot run " + std::string(platform::kToolNames.curl) + ": " +
                                      run.error());
    // Checked before the exit code: a child ended for sending too much also exits with a failure,
    // and would otherwise be reported as a connection problem.
    if (run->out_exceeded)
        return Result<ojson>::failure("Corvane sent an unexpected answer: The answer was too large.");
    if (run->exit_code != 0)
        return Result<ojson>::failure("Could not reach Corvane: " + net::curl_failure_text(run->err));
    ojson answer;
    try {
        // A refusal by this check and an exception from the parser both end as a failed Result, so
        // malformed text from the host does not throw out of this function.
        if (Status s = check_json_text(run->out); !s)
            return Result<ojson>::failure("Corvane sent an unexpected answer: " + s.error());
        answer = ojson::parse(run->out);
    } catch (const std::exception& e) {
        return Result<ojson>::failure("Corvane sent an unexpected answer: " + json_problem_text(e));
    }
    const Release latest = release_from_answer(answer, platform::kToolNames.package_asset_suffix);
    ojson result = ojson::object();
    result["current"] = current;
    result["latest"] = release_to_json(latest);
    // A missing or unreadable tag makes this false and is not treated as a failure.
    result["newer"] = is_newer(latest.version, current);
    result["package"] = package;
    return result;
}

std::string running_version() {
    // The override counts only if parse_version can read it; otherwise the built-in version is
    // used.
    if (auto v = platform::get_env("QORN_LAUNCHER_PRETEND_VERSION"); v && parse_version(*v)) return *v;
    return kLauncherVersion;
}

} // namespace tervalis::update
