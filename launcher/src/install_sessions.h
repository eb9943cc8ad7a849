// The mod manager's one process-wide lock and the table of open install
// sessions (an inspected archive or folder waiting for the player's picks).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace tervalis {

// Held by every operation that lists or changes the mods folder or the
// install sessions, for its whole run.
std::mutex& mods_lock();

// Records a session and its staging folder (none for a plain folder source).
void add_install_session(const std::string& id, std::optional<std::filesystem::path> staging);
bool has_install_session(const std::string& id);
// Removes the session and deletes its staging folder; an unknown id changes nothing.
void drop_install_session(const std::string& id);

}  // namespace tervalis
