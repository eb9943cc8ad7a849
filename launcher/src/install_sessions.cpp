#include "install_sessions.h"

#include <map>
#include <system_error>

namespace tervalis {
namespace {

struct Sessions {
  std::mutex mutex;  // taken inside mods_lock, never around it
  std::map<std::string, std::optional<std::filesystem::path>> table;
};

Sessions& sessions() {
  static Sessions s;
  return s;
}

}  // namespace

std::mutex& mods_lock() {
  static std::mutex m;
  return m;
}

void add_install_session(const std::string& id, std::optional<std::filesystem::path> staging) {
  Sessions& s = sessions();
  std::lock_guard lock(s.mutex);
  s.table[id] = std::move(staging);
}

bool has_install_session(const std::string& id) {
  Sessions& s = sessions();
  std::lock_guard lock(s.mutex);
  return s.table.count(id) != 0;
}

void drop_install_session(const std::string& id) {
  std::optional<std::filesystem::path> staging;
  {
    Sessions& s = sessions();
    std::lock_guard lock(s.mutex);
    const auto it = s.table.find(id);
    if (it == s.table.end()) return;
    staging = std::move(it->second);
    s.table.erase(it);
  }
  if (staging) {
    std::error_code ec;
    std::filesystem::remove_all(*staging, ec);
  }
}

}  // namespace tervalis
