// Whether the player's upscaler and frame-generation libraries lie where the
// game will look for them, and which Streamline files there go unused.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json_read.h"
#include "result.h"

namespace tervalis {

struct FileCheck {
    bool found = false;
    std::string detail; // the folder when found, else what is missing
    bool operator==(const FileCheck&) const = default;
};

struct UpscalerFiles {
    FileCheck fsr_upscaling;
    FileCheck fsr_framegen;
    FileCheck dlss;
    FileCheck dlss_framegen;
    std::vector<std::string> dlss_unused;
    FileCheck xess;
};

using FileGroup = std::vector<std::string_view>;

struct UpscalerQuery {
    std::string fsr_dir;
    std::string dlss_dir;
    std::string xess_dir;
    bool frame_gen_dlss = false;
};

// The setting's own folder (a file names its folder) first, then
// "upscalers/<subfolder>" beside the game, the launcher and in the game folder.
std::vector<std::filesystem::path> upscaler_dirs(std::string_view setting, std::string_view subfolder,
                                                 const std::filesystem::path& game_dir,
                                                 const std::filesystem::path& exe_path);
FileCheck find_dir_with_files(const std::vector<std::filesystem::path>& folders,
                              const std::vector<FileGroup>& groups, std::string_view what);
bool dir_has_file(const std::filesystem::path& folder, std::string_view name);

// The check over explicit folders (the command fills them from the settings).
UpscalerFiles check_upscaler_files(const UpscalerQuery& query, const std::filesystem::path& game_dir,
                                   const std::filesystem::path& exe_path);
// The command's body: the game folder and executable from the launcher settings.
Result<UpscalerFiles> detect_upscaler_files(const UpscalerQuery& query);
ojson upscaler_files_json(const UpscalerFiles& files);

} // namespace tervalis
