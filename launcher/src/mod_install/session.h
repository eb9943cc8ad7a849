// Opening an install session: the source folder or unpacked archive, its
// install candidates, and the names proposed for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "install_sessions.h"
#include "mod_install/unpack.h"
#include "result.h"

namespace tervalis::mods {

struct Candidate {
    std::string rel, name;
    bool has_romfs = false, has_exefs = false;
    uint32_t patches = 0, dlls = 0;
    uint64_t files = 0, bytes = 0;
    bool exists = false;
};

struct Inspection {
    std::string session, source;
    std::vector<Candidate> candidates;
};

struct FolderStats {
    uint64_t files = 0, bytes = 0;
    uint32_t patches = 0, dlls = 0;
};

struct ExistingMod {
    std::string key, name;
};

inline constexpr const char* kInstallPrefix = ".tv-install-";

Result<Inspection> open_install_session(const std::filesystem::path& mods_dir, const std::string& source,
                                        std::optional<DownloadInfo> download = std::nullopt,
                                        const UnpackLimits& limits = {});
std::string inspection_to_json(const Inspection& inspection);

std::string safe_folder_name(const std::string& text);
FolderStats folder_stats(const std::filesystem::path& folder);
std::optional<std::filesystem::path> find_child_folder(const std::filesystem::path& folder,
                                                       std::string_view name);
std::vector<std::pair<std::string, std::filesystem::path>>
find_install_candidates(const std::filesystem::path& root);
// Every folder of the mods folder not beginning with ".", with its match key.
std::vector<ExistingMod> existing_mods(const std::filesystem::path& mods_dir);
std::string match_key(std::string_view folder_name);

} // namespace tervalis::mods
