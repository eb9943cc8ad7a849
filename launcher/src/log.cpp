#include "log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tervalis {

void log_line(std::string_view category, std::string_view text) {
    static std::mutex mutex;
    std::string line;
    line.reserve(category.size() + text.size() + 4);
    line.append("[").append(category).append("] ").append(text).append("\n");
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace tervalis
