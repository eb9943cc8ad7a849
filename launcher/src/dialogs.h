// The four picker commands and the dialog facility they ask. The facility is
// the shell's (native pickers in the window, a scripted queue in the browser
// bridge); the commands only build the request and render the answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json_read.h"

namespace tervalis {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without the dot
    bool operator==(const FileFilter&) const = default;
};

struct DialogRequest {
    bool folder = false;
    std::string title;
    std::optional<std::string> start; // an existing folder, or none
    std::vector<FileFilter> filters;
};

struct DialogChoice {
    // The chosen path as the platform gives it (bytes, possibly not UTF-8);
    // none when the choice is no local file-system path (a URL).
    std::optional<std::string> local_path;
};

class DialogFacility {
  public:
    virtual ~DialogFacility() = default;
    // Shows one dialog and waits until it closes; none when it was cancelled.
    virtual std::optional<DialogChoice> pick(const DialogRequest& request) = 0;
};

// The command bodies; `start` is a JSON string or null.
ojson pick_folder(DialogFacility& dialogs, const std::string& title, const ojson& start);
ojson pick_nup(DialogFacility& dialogs, const ojson& start);
ojson mods_pick_archive(DialogFacility& dialogs);
ojson mods_pick_folder(DialogFacility& dialogs);

} // namespace tervalis
