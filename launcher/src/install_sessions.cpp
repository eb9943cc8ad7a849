/*
 * Keeps the open install sessions in one process-wide table, keyed by id and guarded by its own
 * mutex. Callers get copies, not references into the table, so a session they hold stays usable
 * after another thread drops it; its folders may be gone by then.
 */
#include "install_sessions.h"

#include <atomic>
#include <map>
#include <system_error>
#include <vector>

namespace tervalis {
namespace {

struct Sessions {
    std::mutex mutex; // taken inside mods_lock, never around it
    std::map<std::string, InstallSession> table;
};

Sessions& sessions() {
    static Sessions s;
    return s;
}

} // namespace

std::mutex& mods_lock() {
    static std::mutex m;
    return m;
}

uint64_t next_install_seq() {
    static std::atomic<uint64_t> seq{1};
    return seq.fetch_add(1);
}

void add_install_session(const std::string& id, InstallSession session) {
    Sessions& s = sessions();
    std::lock_guard lock(s.mutex);
    s.table[id] = std::move(session);
}

void add_install_session(const std::string& id, std::optional<std::filesystem::path> staging) {
    InstallSession session;
    // Copied before the next line moves staging away; a plain folder source leaves root empty
    // here.
    if (staging) session.root = *staging;
    session.staging = std::move(staging);
    add_install_session(id, std::move(session));
}

bool has_install_session(const std::string& id) {
    return find_install_session(id).has_value();
}

std::optional<InstallSession> find_install_session(const std::string& id) {
    Sessions& s = sessions();
    std::lock_guard lock(s.mutex);
    const auto it = s.table.find(id);
    if (it == s.table.end()) return std::nullopt;
    return it->second;
}

std::vector<std::filesystem::path> install_staging_folders() {
    Sessions& s = sessions();
    std::lock_guard lock(s.mutex);
    std::vector<std::filesystem::path> out;
    for (const auto& [id, session] : s.table)
        if (session.staging) out.push_back(*session.staging);
    return out;
}

// The entry is moved out under the lock and its folders are deleted after the lock is released, so
// a slow deletion does not hold up other lookups. Deletion errors are ignored: the session is gone
// either way.
void drop_install_session(const std::string& id) {
    InstallSession session;
    {
        Sessions& s = sessions();
        std::lock_guard lock(s.mutex);
        const auto it = s.table.find(id);
        if (it == s.table.end()) return;
        session = std::move(it->second);
        s.table.erase(it);
    }
    std::error_code ec;
    if (session.staging) std::filesystem::remove_all(*session.staging, ec);
    if (session.download) std::filesystem::remove_all(session.download->folder, ec);
}

} // namespace tervalis
