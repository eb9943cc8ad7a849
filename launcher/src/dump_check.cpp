/*
 * Finds the places in a dump folder that can hold game files, tests each one and picks the first
 * that passes. dump_check looks at the folder itself, then updates/, then base/, and examine turns
 * each place into a list of labelled checks whose results decide whether it is usable. Add-on
 * content under dlc/ is gathered on its own and does not affect the choice. When nothing passes,
 * the failed checks decide which message the player gets. File system errors count as "not there"
 * rather than being thrown.
 */
#include "dump_check.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <system_error>

#include "file_io.h"
#include "text.h"

namespace tervalis {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Each name becomes a check of its own, and a candidate passes only when all its checks do, so a
// name added here becomes a required file.
constexpr std::array<const char*, 6> kModules = {"main", "sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"};

// Names of the sub-folders of a folder; unreadable entries are skipped and an
// unreadable listing gives none.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms keep an unreadable folder from throwing. A failure part-way through the
    // listing keeps the names found so far.
    fs::directory_iterator it(folder, ec), end;
    if (ec) return names;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (it->is_directory(entry_ec) && !entry_ec)
            names.push_back(sanitize_utf8(it->path().filename().string()));
    }
    return names;
}

// Either case is accepted here; dump_check stores the id in upper case.
bool is_hex_id(std::string_view name) {
    return name.size() == 16 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool all_digits(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The 20-byte build id of a decrypted main module, or none.
std::optional<std::string> read_build_id(const fs::path& main) {
    // The first 84 bytes are enough: the magic "NSO0" at the start and the id in bytes 64 to 83. A
    // shorter file or another magic gives none, which examine reports as a main that is not
    // decrypted.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(main.c_str(), "rb"), &std::fclose);
    if (!f) return std::nullopt;
    unsigned char head[84];
    if (std::fread(head, 1, sizeof head, f.get()) != sizeof head) return std::nullopt;
    if (head[0] != 'N' || head[1] != 'S' || head[2] != 'O' || head[3] != '0') return std::nullopt;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string id;
    for (size_t i = 64; i < 84; ++i) {
        // High half first, so the byte 0xAB gives "AB". Twenty bytes make 40 upper-case digits,
        // the form SupportedBuild::id must have for the comparison in examine to match.
        id.push_back(kHex[head[i] >> 4]);
        id.push_back(kHex[head[i] & 15]);
    }
    return id;
}

// Checks are added in the order they are shown. The later ones depend on the earlier: decryption
// is tested only when main exists, and the version only when its id could be read and there are
// builds to compare with.
DumpCandidate examine(std::string kind, std::string version, const fs::path& folder,
                      const std::vector<SupportedBuild>& supported) {
    DumpCandidate c{std::move(kind),
                    std::move(version),
                    slash_path(folder),
                    slash_path(folder / "exefs"),
                    slash_path(folder / "romfs"),
                    false,
                    {}};
    const fs::path exefs = folder / "exefs";
    bool main_exists = false;
    for (const char* module : kModules) {
        std::error_code ec;
        // A folder with a module's name does not count as the module.
        const bool present = fs::exists(exefs / module, ec) && !fs::is_directory(exefs / module, ec);
        if (std::string_view(module) == "main") main_exists = present;
        c.checks.push_back({std::string("exefs/") + module, present});
    }
    c.checks.push_back({"romfs/", is_folder(folder / "romfs")});
    if (main_exists) {
        const auto id = read_build_id(exefs / "main");
        c.checks.push_back({"exefs/main is decrypted", id.has_value()});
        if (id && !supported.empty()) {
            std::vector<std::string> versions;
            bool match = false;
            for (const SupportedBuild& b : supported) {
                versions.push_back(b.version);
                match = match || b.id == *id;
            }
            // dump_check recognises this check by the start of its label, so the two texts must
            // change together.
            c.checks.push_back({"supported version (" + join(versions, " or ") + ")", match});
        }
    }
    c.ok = std::all_of(c.checks.begin(), c.checks.end(), [](const CheckItem& i) { return i.ok; });
    return c;
}

ojson candidate_json(const DumpCandidate& c) {
    ojson checks = ojson::array();
    for (const CheckItem& i : c.checks)
        checks.push_back({{"label", i.label}, {"ok", i.ok}});
    ojson j;
    j["kind"] = c.kind;
    j["version"] = c.version;
    j["path"] = c.path;
    j["exefs"] = c.exefs;
    j["romfs"] = c.romfs;
    j["ok"] = c.ok;
    j["checks"] = std::move(checks);
    return j;
}

} // namespace

std::string slash_path(const fs::path& path) {
    std::string text = sanitize_utf8(path.string());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// An empty or missing folder returns early with one error and no candidates. Otherwise the order
// in which candidates are added is the order of preference.
DumpCheck dump_check(std::string_view folder_text, const std::vector<SupportedBuild>& supported) {
    DumpCheck check;
    const std::string trimmed(trim(folder_text));
    // Values from the page may use either separator.
    std::string native = trimmed;
#ifndef _WIN32
    // Outside Windows a backslash is an ordinary character in a file name, so "dump\base" would
    // name one folder instead of two levels.
    std::replace(native.begin(), native.end(), '\\', '/');
#endif
    const fs::path folder(native);
    check.path = slash_path(trimmed);
    check.exists = !trimmed.empty() && is_folder(folder);
    if (trimmed.empty()) {
        check.errors.push_back(kNoFolderChosen);
        return check;
    }
    if (!check.exists) {
        check.errors.push_back(kFolderMissing);
        return check;
    }

    if (is_folder(folder / "exefs")) check.candidates.push_back(examine("folder", "", folder, supported));
    if (is_folder(folder / "updates")) {
        std::vector<std::string> names = folder_names(folder / "updates");
        // Newest first: numbered updates by number, highest first, then the rest by
        // their bytes, highest first.
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            const auto na = parse_u64(a), nb = parse_u64(b);
            if (na && nb) return *na != *nb ? *na > *nb : a > b;
            if (na || nb) return na.has_value();
            return a > b;
        });
        for (const std::string& name : names)
            check.candidates.push_back(examine("update", name, folder / "updates" / name, supported));
    }
    if (is_folder(folder / "base"))
        check.candidates.push_back(examine("base", "", folder / "base", supported));

    // Each folder in updates/ and a base/ folder become candidates even without an exefs/ inside;
    // they then fail their checks. This error therefore means that there was no place to test at
    // all.
    if (check.candidates.empty()) {
        check.errors.push_back(kNoExefs);
        return check;
    }
    for (const DumpCandidate& c : check.candidates)
        if (c.ok) {
            // The first usable candidate wins: the folder itself, then the newest usable update,
            // then base. It is a copy, so later changes to chosen do not reach the list.
            check.chosen = c;
            break;
        }

    const fs::path dlc = folder / "dlc";
    // A missing dlc/ gives no names, so add-on content is optional.
    for (const std::string& name : folder_names(dlc)) {
        if (!is_hex_id(name)) continue;
        // The romfs/ may lie directly in the id's folder or one level down in a folder named with
        // digits, such as dlc/<id>/0/romfs. The lower level is listed only when the direct one is
        // missing.
        bool has_romfs = is_folder(dlc / name / "romfs");
        for (const std::string& sub : has_romfs ? std::vector<std::string>{} : folder_names(dlc / name))
            if (all_digits(sub) && is_folder(dlc / name / sub / "romfs")) has_romfs = true;
        if (has_romfs) check.dlc.push_back(upper(name));
    }
    // A directory listing has no promised order; sorting makes the result repeatable.
    std::sort(check.dlc.begin(), check.dlc.end());
    if (!check.dlc.empty()) check.dlc_dir = slash_path(dlc);

    if (!check.chosen) {
        // One failed version check in any candidate is enough for the wrong-version message, even
        // when other candidates failed for missing files.
        bool version_failed = false;
        for (const DumpCandidate& c : check.candidates)
            for (const CheckItem& i : c.checks)
                if (!i.ok && i.label.rfind("supported version", 0) == 0) version_failed = true;
        check.errors.push_back(version_failed ? kWrongVersion : kNoUsableFiles);
    }
    return check;
}

// A missing choice or dlc folder is written as null, so both keys are present in every record.
ojson dump_check_json(const DumpCheck& check) {
    ojson candidates = ojson::array();
    for (const DumpCandidate& c : check.candidates)
        candidates.push_back(candidate_json(c));
    ojson j;
    j["path"] = check.path;
    j["exists"] = check.exists;
    j["errors"] = check.errors;
    j["candidates"] = std::move(candidates);
    j["chosen"] = check.chosen ? candidate_json(*check.chosen) : ojson(nullptr);
    j["dlc_dir"] = check.dlc_dir ? ojson(*check.dlc_dir) : ojson(nullptr);
    j["dlc"] = check.dlc;
    return j;
}

} // namespace tervalis
