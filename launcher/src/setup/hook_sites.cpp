#include "setup/hook_sites.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <system_error>

#include "file_io.h"
#include "setup_paths.h"
#include "text.h"

namespace tervalis::setup {
namespace {

namespace fs = std::filesystem;

// Exclusive upper bound for a mod's site address, used even when main cannot be read.
constexpr uint64_t kWindowEnd = 0x7500000000;
constexpr const char* kModules[] = {"main", "sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"};

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Lines at line feeds (a CR before the feed dropped), "#" comments cut, words
// split at white space.
std::vector<std::vector<std::string>> site_lines(std::string_view text) {
    // Blank and comment-only lines stay in the result as empty word lists, so that a caller
    // counting entries gets the real line number for its messages.
    std::vector<std::vector<std::string>> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::vector<std::string> w;
        for (std::string_view word : split_words(line))
            w.emplace_back(word);
        out.push_back(std::move(w));
        if (last) break;
        start = end + 1;
    }
    return out;
}

using SiteSet = std::set<std::pair<std::string, uint64_t>>;

SiteSet site_set(const SitesList& list) {
    return SiteSet(list.entries.begin(), list.entries.end());
}

std::vector<fs::path> sorted_entries(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    // Directory order is unspecified; sorting makes the merged text and the first error reported
    // the same from run to run.
    std::sort(out.begin(), out.end());
    return out;
}

std::string name_text(const fs::path& p) {
    return sanitize_utf8(p.filename().string());
}

} // namespace

// Reads hexadecimal with or without a prefix: "0x1F", "+1F" and "1f" all give 31. The "0x" is
// taken off before the "+", so "+0x1F" is refused at its "x". An empty rest is refused as well.
std::optional<uint64_t> parse_site_address(std::string_view w) {
    while (w.starts_with("0x"))
        w.remove_prefix(2);
    while (w.starts_with("0X"))
        w.remove_prefix(2);
    if (w.starts_with('+')) w.remove_prefix(1);
    if (w.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : w) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        // If one of the top four bits is set, the next shift would push it out. Sixteen
        // significant digits therefore fit, a seventeenth is refused, and leading zeros cost
        // nothing.
        if (v >> 60) return std::nullopt;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    return v;
}

// Needs just the first 96 bytes; a shorter or unreadable file gives none. Numbers are put together
// byte by byte as little-endian, whatever the host's order.
std::optional<MainFacts> read_main_facts(const fs::path& main) {
    std::ifstream in(main, std::ios::binary);
    std::array<unsigned char, 96> h{};
    if (!in.read(reinterpret_cast<char*>(h.data()), h.size())) return std::nullopt;
    auto u32 = [&](size_t at) {
        return static_cast<uint64_t>(h[at]) | static_cast<uint64_t>(h[at + 1]) << 8 |
               static_cast<uint64_t>(h[at + 2]) << 16 | static_cast<uint64_t>(h[at + 3]) << 24;
    };
    MainFacts f;
    static const char* digits = "0123456789ABCDEF";
    // These 32 bytes become 64 upper-case digits, the form that merge_mod_sites compares with
    // after raising a mod's ID to upper case.
    for (size_t i = 0x40; i < 0x60; ++i) {
        f.build_id += digits[h[i] >> 4];
        f.build_id += digits[h[i] & 15];
    }
    f.code_begin = kMainBase + u32(0x14);
    // The end is exclusive: the first address past the code.
    f.code_end = f.code_begin + u32(0x18);
    return f;
}

// Lenient, unlike the reading of mod files: short lines and unreadable addresses are skipped, and
// the kind is not checked. None means the file could not be read, which differs from an empty
// list.
std::optional<SitesList> load_sites_list(const fs::path& path) {
    const auto text = read_file(path);
    if (!text) return std::nullopt;
    SitesList list;
    for (const auto& w : site_lines(text.value())) {
        if (w.size() < 2) continue;
        if (equals_folded(w[0], "@nsobid")) {
            list.build_id = upper(w[1]);
            continue;
        }
        if (const auto a = parse_site_address(w[1])) list.entries.emplace_back(w[0], *a);
    }
    return list;
}

// One malformed site in a mod fails the whole merge with its file and line, while files that
// cannot be read or belong to another build are passed over. The result follows the sorted order
// of mods and files and may hold duplicates; merged_sites_text drops those.
Result<std::vector<ModSite>> merge_mod_sites(const Layout& layout) {
    using R = Result<std::vector<ModSite>>;
    // Optional on purpose of the checks below: without a readable main, the build ID comparison
    // and the code range test are left out, and only alignment and the address window are checked.
    const auto main = read_main_facts(exefs_dir(layout) / "main");
    std::vector<ModSite> result;
    for (const fs::path& mod : sorted_entries(layout.game_dir / "mods")) {
        if (!is_folder(mod) || !is_folder(mod / "exefs")) continue;
        const std::string mod_name = name_text(mod);
        for (const fs::path& file : sorted_entries(mod / "exefs")) {
            if (!equals_folded(file.extension().string(), ".sites") || !is_plain_file(file)) continue;
            auto text = read_file_limited(file, kModSitesLimit);
            if (!text) continue;
            std::string_view body = text.value();
            // A byte order mark would stick to the first word and hide an "@nsobid" on the first
            // line.
            while (body.starts_with("\xEF\xBB\xBF"))
                body.remove_prefix(3);
            const std::string file_name = mod_name + "/exefs/" + name_text(file);
            std::optional<std::string> id;
            std::vector<ModSite> entries;
            size_t number = 0;
            for (const auto& w : site_lines(body)) {
                ++number;
                if (w.empty()) continue;
                const std::string origin = file_name + ":" + std::to_string(number);
                if (equals_folded(w[0], "@nsobid")) {
                    if (w.size() != 2) return R::failure(origin + ": @nsobid takes one build ID");
                    id = w[1];
                    continue;
                }
                // Other first words are ignored without an error, so only lines of these three
                // kinds must have exactly one address.
                if (w[0] != "inline" && w[0] != "midhook" && w[0] != "entryhook") continue;
                const auto address = w.size() == 2 ? parse_site_address(w[1]) : std::nullopt;
                if (!address) return R::failure(origin + ": expected \"<kind> <guest address in hex>\"");
                // Held back per file, because the @nsobid line may stand below the sites and
                // decides whether they count at all.
                entries.push_back({origin, w[0], *address});
            }
            if (!id)
                return R::failure(file_name +
                                  " has no @nsobid line (the build ID of the main its sites are for)");
            if (main) {
                const std::string want = upper(*id);
                std::string have = main->build_id;
                if (have.size() < 64) have.append(64 - have.size(), '0');
                // A shortened ID matches only if what it leaves out is zeros. With an ID of 40
                // digits followed by 24 zeros, those 40 digits match, but the first 16 alone do
                // not, unless the other 24 are zeros too.
                const bool matches = want.size() >= 16 && want.size() <= 64 && have.starts_with(want) &&
                                     std::all_of(have.begin() + static_cast<long>(want.size()), have.end(),
                                                 [](char c) { return c == '0'; });
                // Sites for another build are skipped, not reported. Their lines were parsed
                // already, so a malformed one still fails the merge.
                if (!matches) continue;
            }
            for (const ModSite& s : entries) {
                // Instructions are four bytes long and aligned, so an address ending in 2 is
                // refused, as is one below main or at the window's end.
                if (s.address % 4 != 0 || s.address < kMainBase || s.address >= kWindowEnd)
                    return R::failure(s.origin + ": 0x" + hex(s.address) +
                                      " is not an instruction address in main (main is at 0x7100000000)");
                if (main && (s.address < main->code_begin || s.address >= main->code_end))
                    return R::failure(s.origin + ": 0x" + hex(s.address) + " is outside main's code");
            }
            result.insert(result.end(), entries.begin(), entries.end());
        }
    }
    return result;
}

std::string merged_sites_text(std::string_view main_text, const SitesList& main_list,
                              const std::vector<ModSite>& sites) {
    std::string out(trim_end(main_text));
    out += "\n\n# ---- added by mods (exefs/*.sites)\n";
    SiteSet seen = site_set(main_list);
    for (const ModSite& s : sites) {
        // A pair already in the main list or given by an earlier mod is written once. The same
        // address under another kind is a different pair and stays.
        if (!seen.insert({s.kind, s.address}).second) continue;
        // The origin follows a "#", so site_lines cuts it off when the text is read back; it is
        // there for people.
        out += s.kind + " 0x" + hex(s.address) + "   # " + s.origin + "\n";
    }
    return out;
}

fs::path repo_main_sites(const fs::path& repo) {
    return repo / "recomp" / "games" / "qorn" / "main.sites";
}

// Returns the list the lift should use: the repository's own file when mods add nothing, else a
// merged copy in the build folder. The repository's file is not changed.
Result<fs::path> prepare_lift_sites(const Layout& layout, const std::vector<ModSite>& sites) {
    using R = Result<fs::path>;
    const fs::path main_sites = repo_main_sites(layout.repo);
    if (sites.empty()) return main_sites;
    const auto text = read_file(main_sites);
    if (!text) return R::failure("cannot read " + main_sites.string() + ": " + text.error());
    SitesList main_list;
    if (const auto parsed = load_sites_list(main_sites)) main_list = *parsed;
    const std::string merged = merged_sites_text(text.value(), main_list, sites);
    const fs::path dir = lift_build_dir(layout.repo);
    const fs::path target = dir / "main_with_mods.sites";
    // An unchanged list is not rewritten, so the file keeps its modified time.
    if (const auto old = read_file(target); old && old.value() == merged) return target;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return R::failure(ec.message());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << merged;
    // Flushing first brings a failed buffered write, such as on a full disk, into the stream's
    // state before it is tested.
    out.flush();
    if (!out)
        return R::failure("cannot write " + target.string() + ": " + std::generic_category().message(errno));
    return target;
}

std::optional<std::string> mod_sites_error(const Layout& layout) {
    const auto merged = merge_mod_sites(layout);
    if (merged) return std::nullopt;
    return merged.error();
}

// Names each mod once, in merge order, if it has a site the build's list lacks. An unreadable list
// or a failed merge gives an empty result; mod_sites_error carries the merge's message.
std::vector<std::string> mods_with_new_sites(const Layout& layout) {
    const fs::path built = lift_build_dir(layout.repo) / "main.sites";
    // Prefers the list in the build folder; the repository's list stands in until there is one.
    const auto list = load_sites_list(is_plain_file(built) ? built : repo_main_sites(layout.repo));
    std::vector<std::string> out;
    if (!list) return out;
    const SiteSet known = site_set(*list);
    const auto merged = merge_mod_sites(layout);
    if (!merged) return out;
    for (const ModSite& s : merged.value()) {
        if (known.count({s.kind, s.address})) continue;
        const std::string mod = origin_mod(s.origin);
        if (std::find(out.begin(), out.end(), mod) == out.end()) out.push_back(mod);
    }
    return out;
}

// Done means the program exists, no lifted library is newer than it, and the list beside it holds
// the mods' sites. Sites that were built in but have since been removed from the mods do not make
// it false.
bool exe_done(const Layout& layout) {
    const fs::path exe = game_exe_path(layout);
    const auto exe_time = modified_time(exe);
    if (!exe_time) return false;
    for (const char* m : kModules) {
        const auto lib_time = modified_time(lift_build_dir(layout.repo) / lifted_lib_name(m));
        // A missing library is no reason to rebuild, and equal times count as up to date.
        if (lib_time && *lib_time > *exe_time) return false;
    }
    fs::path beside = exe;
    beside.replace_extension("sites");
    const auto list = load_sites_list(beside);
    // Without a list beside the program there is nothing to compare, so the times alone decide. A
    // failed merge below is treated the same way.
    if (!list) return true;
    const SiteSet carried = site_set(*list);
    const auto merged = merge_mod_sites(layout);
    if (!merged) return true;
    for (const ModSite& s : merged.value())
        if (!carried.count({s.kind, s.address})) return false;
    return true;
}

std::string origin_mod(const std::string& origin) {
    // "mod/exefs/a.sites:3" gives "mod". This relies on merge_mod_sites starting the origin with
    // the mod's folder name, which cannot contain a slash.
    return origin.substr(0, origin.find('/'));
}

} // namespace tervalis::setup
