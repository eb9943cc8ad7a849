/*
 * Searches ordered folder lists for upscaler libraries and reports, per feature, the folder that
 * holds them or what is missing. Each setting becomes a list of candidate folders, the Streamline
 * list is narrowed to the folder that counts, and the lists are matched against groups of file
 * names. One entry point takes the game folder and executable as arguments; the other derives them
 * from the launcher's config and calls the first. No result is kept between calls.
 */
#include "upscaler_files.h"

#include "dump_check.h"
#include "file_io.h"
#include "launcher_config.h"
#include "layout.h"
#include "setup_paths.h"
#include "text.h"

namespace tervalis {
namespace fs = std::filesystem;
namespace {

// Each inner list is a group whose files must all lie in one folder; one complete group is enough.
// Here a folder with just amd_fidelityfx_vk.dll passes through the second group.
const std::vector<FileGroup> kFsrUpscaling = {{"amd_fidelityfx_upscaler_vk.dll"}, {"amd_fidelityfx_vk.dll"}};
const std::vector<FileGroup> kFsrFramegen = {{"amd_fidelityfx_vk.dll"}};
const std::vector<FileGroup> kDlss = {
    {"sl.interposer.dll", "sl.common.dll", "sl.dlss.dll", "nvngx_dlss.dll"}};
// Holds every name of kDlss, so over the same folders a hit here implies one there.
const std::vector<FileGroup> kDlssFramegen = {{"sl.interposer.dll", "sl.common.dll", "sl.dlss.dll",
                                               "nvngx_dlss.dll", "sl.dlss_g.dll", "sl.reflex.dll",
                                               "sl.pcl.dll", "nvngx_dlssg.dll", "NvLowLatencyVk.dll"}};
const std::vector<FileGroup> kXess = {{"libxess.dll"}};

// Streamline files the game never loads, then those it loads only for DLSS
// frame generation.
constexpr std::string_view kNeverUsed[] = {"sl.deepdvc.dll", "sl.directsr.dll", "sl.dlss_d.dll",
                                           "sl.nis.dll",     "sl.nvperf.dll",   "nvngx_deepdvc.dll",
                                           "nvngx_dlssd.dll"};
// sl.pcl.dll is needed for frame generation but not listed here, so it is not reported as unused
// when frame generation is off.
constexpr std::string_view kFrameGenOnly[] = {"sl.dlss_g.dll", "sl.reflex.dll", "nvngx_dlssg.dll",
                                              "NvLowLatencyVk.dll"};
constexpr std::string_view kInterposer = "sl.interposer.dll";

std::string joined_folders(const std::vector<fs::path>& folders) {
    std::string out;
    for (const fs::path& f : folders)
        out += (out.empty() ? "" : ", ") + slash_path(f);
    return out;
}

// Expects the list from upscaler_dirs for the same setting: that puts the configured folder first,
// which is why front() is the right one.
std::vector<fs::path> chosen_streamline_dirs(const UpscalerQuery& q, std::vector<fs::path> dirs) {
    // A configured folder is the only one the game reads.
    if (!trim(q.dlss_dir).empty()) return {dirs.front()};
    for (const fs::path& d : dirs)
        if (dir_has_file(d, kInterposer)) return {d};
    // No interposer anywhere: all folders stay, so the "not found" message can name each place
    // searched.
    return dirs;
}

std::vector<std::string> unused_streamline_files(const std::vector<fs::path>& dirs, bool frame_gen) {
    std::vector<std::string> out;
    for (const fs::path& d : dirs) {
        if (!dir_has_file(d, kInterposer)) continue;
        for (std::string_view n : kNeverUsed)
            if (dir_has_file(d, n)) out.emplace_back(n);
        if (!frame_gen)
            for (std::string_view n : kFrameGenOnly)
                if (dir_has_file(d, n)) out.emplace_back(n);
        // Only the first folder with the interposer is examined; spare files in later ones are not
        // reported.
        break;
    }
    return out;
}

ojson check_json(const FileCheck& c) {
    ojson j = ojson::object();
    j["found"] = c.found;
    j["detail"] = c.detail;
    return j;
}

} // namespace

// A file system error counts as "not there". The empty-folder test matters because an empty path
// joined with a name would be looked up in the working directory.
bool dir_has_file(const fs::path& folder, std::string_view name) {
    std::error_code ec;
    return !folder.empty() && fs::is_regular_file(folder / fs::path(std::string(name)), ec);
}

std::vector<fs::path> upscaler_dirs(std::string_view setting, std::string_view subfolder,
                                    const fs::path& game_dir, const fs::path& exe_path) {
    std::vector<fs::path> dirs;
    if (const std::string s(trim(setting)); !s.empty()) {
        fs::path p(s);
        std::error_code ec;
        // A setting may name the library itself.
        if (fs::is_regular_file(p, ec)) p = p.parent_path();
        dirs.push_back(p);
    }
    const fs::path sub = fs::path("upscalers") / fs::path(std::string(subfolder));
    for (const fs::path& base : {exe_path.parent_path(), launcher_dir(), game_dir}) {
        const fs::path candidate = base / sub;
        // Compares paths as written, without resolving links. When the executable lies in the game
        // folder, the first and third bases give the same candidate, which is then listed once.
        bool seen = false;
        for (const fs::path& d : dirs)
            seen = seen || d == candidate;
        if (!seen) dirs.push_back(candidate);
    }
    return dirs;
}

// Folder order outranks group order: if the first folder completes only the second group and the
// next folder completes the first group, the first folder still wins. `groups` must not be empty,
// since the failure message reads its first entry.
FileCheck find_dir_with_files(const std::vector<fs::path>& folders, const std::vector<FileGroup>& groups,
                              std::string_view what) {
    for (const fs::path& f : folders)
        for (const FileGroup& g : groups) {
            bool all = true;
            for (std::string_view n : g)
                all = all && dir_has_file(f, n);
            if (all) return {true, slash_path(f)};
        }
    // Nothing is complete, so the first folder holding part of the first group is the most useful
    // to name. With only sl.interposer.dll and sl.common.dll present, kDlss gives "<folder> lacks
    // sl.dlss.dll, nvngx_dlss.dll". A group of one file never gets here with a hit, as it would
    // have been found above.
    const FileGroup& first = groups.front();
    for (const fs::path& f : folders) {
        std::string missing;
        bool any = false;
        for (std::string_view n : first) {
            if (dir_has_file(f, n))
                any = true;
            else
                missing += (missing.empty() ? "" : ", ") + std::string(n);
        }
        if (any) return {false, format_message("{} lacks {}", {slash_path(f), missing})};
    }
    return {false, format_message("{} not found in {}", {std::string(what), joined_folders(folders)})};
}

UpscalerFiles check_upscaler_files(const UpscalerQuery& q, const fs::path& game_dir,
                                   const fs::path& exe_path) {
    const auto fsr = upscaler_dirs(q.fsr_dir, "fsr", game_dir, exe_path);
    // One narrowed list serves both DLSS checks and the unused files, so they agree on the folder.
    const auto streamline =
        chosen_streamline_dirs(q, upscaler_dirs(q.dlss_dir, "streamline", game_dir, exe_path));
    auto xess = upscaler_dirs(q.xess_dir, "xess", game_dir, exe_path);
    // XeSS is also accepted right beside the executable, after the other folders.
    xess.push_back(exe_path.parent_path());

    UpscalerFiles out;
    out.dlss_unused = unused_streamline_files(streamline, q.frame_gen_dlss);
    out.fsr_upscaling = find_dir_with_files(fsr, kFsrUpscaling, "amd_fidelityfx_upscaler_vk.dll");
    out.fsr_framegen =
        find_dir_with_files(fsr, kFsrFramegen, "amd_fidelityfx_vk.dll (FidelityFX SDK v1.1.4)");
    out.dlss = find_dir_with_files(streamline, kDlss, "the Streamline files");
    out.dlss_framegen =
        find_dir_with_files(streamline, kDlssFramegen, "the Streamline frame generation files");
    out.xess = find_dir_with_files(xess, kXess, "libxess.dll");
    return out;
}

Result<UpscalerFiles> detect_upscaler_files(const UpscalerQuery& q) {
    const LauncherConfig config = load_config();
    const auto repo = find_repo(config);
    if (!repo) return Result<UpscalerFiles>::failure(repo.error());
    const fs::path game = game_dir_for(config.game_dir, *repo);
    // A release package has its executable in the game folder; a checkout's path comes from the
    // repository instead.
    const fs::path exe = package_tools_dir() ? game / "Tervalis.exe" : checkout_exe_path(*repo);
    return check_upscaler_files(q, game, exe);
}

ojson upscaler_files_json(const UpscalerFiles& f) {
    ojson j = ojson::object();
    j["fsr_upscaling"] = check_json(f.fsr_upscaling);
    j["fsr_framegen"] = check_json(f.fsr_framegen);
    j["dlss"] = check_json(f.dlss);
    j["dlss_framegen"] = check_json(f.dlss_framegen);
    // Empty both when no file is spare and when no folder has the interposer, so read it together
    // with "dlss".
    j["dlss_unused"] = f.dlss_unused;
    j["xess"] = check_json(f.xess);
    return j;
}

} // namespace tervalis
