/*
 * Draws the block of build facts and resolved paths, working each one out again on every call, so
 * this code keeps no state between frames. draw_build_info gathers raw paths from the
 * configuration, the title profile and the file services, turns them absolute through
 * absolute_path and hands them to path_row for display. The ExeFS and shader cache rows run a
 * search order of their own first, because their setting may be empty.
 */
#include "ui/build_info.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <imgui.h>

#include "core/build_info.h"
#include "core/config.h"
#include "core/title_profile.h"
#include "platform/process.h"
#include "services/fs/romfs_image.h"
#include "services/save/save_folder.h"
#include "ui/menu_text.h"

namespace zelk::ui {

namespace {

namespace fs = std::filesystem;

// The error_code overload of exists returns false when the query fails instead of throwing, so an
// unreadable path counts as absent.
bool file_exists(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    return fs::exists(fs::path(path), ec);
}

const ImVec4 kHeading(0.42f, 0.78f, 0.96f, 1.0f);

void header(const char* text) {
    // The text goes through "%s" so that a percent sign in a translation is drawn as it is.
    ImGui::Spacing();
    ImGui::TextColored(kHeading, "%s", menu_text(text));
}

// The port's short name, upper-cased, names its exefs environment variable.
constexpr const char* kPortCode = "qorn";

} // namespace

const char* source_revision() {
    return build_commit();
}

std::string absolute_path(const std::string& path) {
    if (path.empty()) return {};
    std::error_code ec;
    // Lexically normal like the usual absolute form: "a/../b" is "b", "x/." is "x".
    fs::path p = fs::absolute(fs::path(path), ec);
    if (ec) return path;
    std::string out = p.lexically_normal().string();
    // lexically_normal leaves a trailing separator ("/a/x/." becomes "/a/x/"), which is cut here.
    // The size test keeps the root "/" whole.
    while (out.size() > 1 && (out.back() == '/' || out.back() == '\\'))
        out.pop_back();
    return out;
}

std::string exe_parent_folder() {
    const std::string exe = platform::executable_path();
    if (exe.empty() || exe.size() >= 520) return {};
    return fs::path(exe).parent_path().string();
}

// The setting wins, then the environment variable, then a folder: "exefs" when it holds "main",
// otherwise "game/exefs" whether or not that exists.
std::string exefs_path_shown() {
    std::string path = get_string("fs", "exefs", "");
    if (path.empty()) {
        std::string var = std::string(kPortCode) + "_EXEFS";
        // "qorn_EXEFS" becomes "QORN_EXEFS". The cast matters because toupper is undefined for
        // negative char values.
        for (char& c : var)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        path = platform::get_env(var.c_str()).value_or("");
    }
    if (path.empty()) path = file_exists("exefs/main") ? "exefs" : "game/exefs";
    return absolute_path(path);
}

std::string shader_cache_shown() {
    const std::string configured = get_string("nvn", "shader_cache", "");
    // A configured folder is shown without a check; the two default places count only when they
    // hold results.tsv.
    if (!configured.empty()) return absolute_path(configured);
    if (file_exists("./shader_cache/spirv/results.tsv")) return absolute_path("./shader_cache/spirv");
    const std::string exe = exe_parent_folder();
    if (!exe.empty() && file_exists(exe + "/shader_cache/spirv/results.tsv"))
        return absolute_path(exe + "/shader_cache/spirv");
    // This is text for the row and not a path, so a caller must not open it.
    return "not found";
}

void path_row(const char* label, const std::string& path, const char* note) {
    ImGui::TextUnformatted(menu_text(label));
    // InputText wants a writable array, so the path is copied; one of 2000 bytes shows its first
    // 1023.
    char buffer[1024];
    const size_t n = std::min(path.size(), sizeof buffer - 1);
    path.copy(buffer, n);
    buffer[n] = 0;
    // Each field is named "##path", so the pushed label is what keeps their ImGui IDs apart. Two
    // rows with the same label in one window would clash.
    ImGui::PushID(label);
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputText("##path", buffer, sizeof buffer, ImGuiInputTextFlags_ReadOnly);
    ImGui::PopID();
    if (note && *note) ImGui::TextDisabled("%s", note);
}

void draw_build_info(const std::string& settings_path) {
    const TitleProfile& profile = title_profile();
    header("Build");
    const char* title = profile.display_title && *profile.display_title ? profile.display_title : "zelk";
    ImGui::TextUnformatted(title);
    // The format string itself is translated. load_translations drops an entry whose conversions
    // differ from its key, which keeps "%s" matched to the argument here.
    ImGui::Text(menu_text("Game version %s"),
                profile.update_version && *profile.update_version ? profile.update_version : "?");
    ImGui::Text(menu_text("Runtime commit %s"), source_revision());
    ImGui::Text(menu_text("Built %s %s"), __DATE__, __TIME__);
    header("Folders and files in use");
    path_row("Working folder", absolute_path("."), nullptr);
    path_row("Settings (controls)", absolute_path(settings_path), "Written by Apply and save.");
    if (profile.ini_name && *profile.ini_name)
        path_row("Game ini", absolute_path(profile.ini_name),
                 "Runtime options ([fs], [nvn], [audio] ...); docs/CONFIG.md lists the keys.");
    path_row("Log", absolute_path(get_string("log", "path", "zelk.log")), nullptr);
    path_row("RomFS", absolute_path(services::fs::romfs_folder()), "[fs] romfs");
    path_row("ExeFS", exefs_path_shown(), "[fs] exefs; --exefs on the command line wins.");
    path_row("Save data", absolute_path(services::save_folder().string()), "[fs] save_dir");
    path_row("Shader cache", shader_cache_shown(), "[nvn] shader_cache");
    path_row("Pipeline cache", absolute_path(get_string("nvn", "pipeline_cache", "pipeline_cache.bin")),
             "[nvn] pipeline_cache; the pipeline keys sit beside it.");
}

} // namespace zelk::ui
