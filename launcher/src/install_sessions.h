// The mod manager's one process-wide lock and the table of open install
// sessions (an inspected archive or folder waiting for the player's picks).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "json_read.h"

namespace tervalis {

// Held by every operation that lists or changes the mods folder or the
// install sessions, for its whole run.
std::mutex& mods_lock();

// What a session opened on a downloaded archive carries.
struct DownloadInfo {
    std::string name;
    std::filesystem::path folder; // removed with the session
    std::optional<std::string> version, author, description;
    std::optional<std::filesystem::path> thumbnail;
    ojson source = ojson::object();
};

struct InstallSession {
    std::filesystem::path root;
    std::optional<std::filesystem::path> staging; // archives only; removed with the session
    std::optional<DownloadInfo> download;
};

// One sequence for session ids and the ".tv-install-" folder numbers: 1, 2, ...
uint64_t next_install_seq();

void add_install_session(const std::string& id, InstallSession session);
// Records a session and its staging folder (none for a plain folder source).
void add_install_session(const std::string& id, std::optional<std::filesystem::path> staging);
bool has_install_session(const std::string& id);
std::optional<InstallSession> find_install_session(const std::string& id);
std::vector<std::filesystem::path> install_staging_folders();
// Removes the session and deletes its staging and download folders; an unknown id changes nothing.
void drop_install_session(const std::string& id);

} // namespace tervalis
