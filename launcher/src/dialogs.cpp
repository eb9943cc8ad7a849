/*
 * Builds the request for each picker, waits for the dialog and turns the choice into a JSON string
 * or null. The folder and package pickers return paths with forward slashes; the two mod pickers
 * keep the separators they were given.
 */
#include "dialogs.h"

#include <filesystem>
#include <system_error>

#include "text.h"

namespace tervalis {
namespace {

// Only a start that is a folder (links followed) is used; anything else
// leaves the starting place to the platform.
std::optional<std::string> start_folder(const ojson& start) {
    if (!start.is_string()) return std::nullopt;
    const std::string text = start.get<std::string>();
    std::error_code ec;
    // The error_code overload keeps a path that cannot be examined from throwing; it counts as no
    // folder.
    if (text.empty() || !std::filesystem::is_directory(std::filesystem::path(text), ec)) return std::nullopt;
    return text;
}

std::string slashed(std::string text) {
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

ojson answer(const std::optional<DialogChoice>& choice, bool slashes) {
    // A cancelled dialog and a choice without a local path both give null, so the caller cannot
    // tell them apart.
    if (!choice || !choice->local_path) return nullptr;
    std::string text = sanitize_utf8(*choice->local_path);
    return slashes ? slashed(std::move(text)) : text;
}

} // namespace

ojson pick_folder(DialogFacility& dialogs, const std::string& title, const ojson& start) {
    DialogRequest request{true, title, start_folder(start), {}};
    return answer(dialogs.pick(request), true);
}

ojson pick_nup(DialogFacility& dialogs, const ojson& start) {
    DialogRequest request{false, "Choose your .nup package", start_folder(start), {{"NUP package", {"nup"}}}};
    return answer(dialogs.pick(request), true);
}

ojson mods_pick_archive(DialogFacility& dialogs) {
    DialogRequest request{false, "Choose a mod archive", std::nullopt, {{"Mod archive", {"zip", "7z"}}}};
    return answer(dialogs.pick(request), false);
}

ojson mods_pick_folder(DialogFacility& dialogs) {
    DialogRequest request{true, "Choose a mod folder", std::nullopt, {}};
    return answer(dialogs.pick(request), false);
}

} // namespace tervalis
