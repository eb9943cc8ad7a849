/*
 * Keeps two separate process-wide lists of text lines, each behind its own mutex: adding appends a
 * line, and reading joins the lines with newlines in the order they came.
 */
#include "services/fs/notices.h"

#include <mutex>
#include <vector>

namespace zelk::services::fs {
namespace {

struct NoticeList {
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Allocated once and not destroyed, so a notice added while the process exits still finds its
// list.
NoticeList& notices() {
    static NoticeList* n = new NoticeList();
    return *n;
}
NoticeList& mod_notices() {
    static NoticeList* n = new NoticeList();
    return *n;
}

std::string join(NoticeList& list) {
    std::lock_guard<std::mutex> lock(list.mutex);
    std::string out;
    for (size_t i = 0; i < list.lines.size(); ++i) {
        if (i) out += '\n';
        out += list.lines[i];
    }
    return out;
}

} // namespace

void add_notice(const std::string& line) {
    std::lock_guard<std::mutex> lock(notices().mutex);
    notices().lines.push_back(line);
}
std::string notices_text() {
    return join(notices());
}

void add_mod_notice(const std::string& line) {
    std::lock_guard<std::mutex> lock(mod_notices().mutex);
    mod_notices().lines.push_back(line);
}
std::string mod_notice_text() {
    return join(mod_notices());
}

} // namespace zelk::services::fs
