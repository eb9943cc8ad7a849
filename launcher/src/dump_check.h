// The check of the player's dump folder: every place in it that could hold the
// game, tested against what the build needs, with the add-on content beside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tervalis {

// One game build the recompiled code supports.
struct SupportedBuild {
    std::string id;      // build id of the main module, 40 upper-case hex digits
    std::string version; // the game version, for messages
    bool operator==(const SupportedBuild&) const = default;
};

struct CheckItem {
    std::string label;
    bool ok = false;
};

struct DumpCandidate {
    std::string kind; // "folder", "update", "base"
    std::string version;
    std::string path;
    std::string exefs;
    std::string romfs;
    bool ok = false;
    std::vector<CheckItem> checks;
};

struct DumpCheck {
    std::string path;
    bool exists = false;
    std::vector<std::string> errors;
    std::vector<DumpCandidate> candidates;
    std::optional<DumpCandidate> chosen;
    std::optional<std::string> dlc_dir;
    std::vector<std::string> dlc;
};

inline constexpr const char* kNoFolderChosen = "No folder chosen yet.";
inline constexpr const char* kFolderMissing = "That folder does not exist or cannot be read.";
inline constexpr const char* kNoExefs =
    "This folder has no exefs/ folder, and no base/ or updates/ folder holding one. Pick the "
    "folder of your dump that contains exefs/ and romfs/.";
inline constexpr const char* kWrongVersion =
    "These game files are a different version from the one this recomp supports. Dump the "
    "supported update.";
inline constexpr const char* kNoUsableFiles =
    "No usable game files found. The folder needs exefs/ (main, sdk, subsdk0, subsdk1, subsdk2, "
    "rtld, decrypted) and romfs/.";

// A path as text (unrenderable bytes become U+FFFD), every backslash as "/".
std::string slash_path(const std::filesystem::path& path);

DumpCheck dump_check(std::string_view folder, const std::vector<SupportedBuild>& supported);

nlohmann::ordered_json dump_check_json(const DumpCheck& check);

} // namespace tervalis
