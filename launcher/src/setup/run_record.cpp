/*
 * Keeps a one-line marker file that outlives the process: the start of a step writes it, clearing
 * deletes it, and a marker found while the set-up lock is free tells that the last run stopped
 * short in that step.
 */
#include "setup/run_record.h"

#include <system_error>

#include "file_io.h"
#include "ini.h"
#include "setup/folder_claim.h"
#include "setup_paths.h"
#include "text.h"

namespace tervalis::setup {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kStepLead = "step ";
}

fs::path run_record_path(const Layout& layout) {
    return setup_log_path(layout).parent_path() / "setup.state";
}

void record_step(const fs::path& record, const std::string& step) {
    (void)ini_write_text(record, std::string(kStepLead) + step + "\n");
}

void clear_record(const fs::path& record) {
    std::error_code ec;
    // A record that cannot be removed is ignored here instead of throwing.
    fs::remove(record, ec);
}

std::optional<std::string> recorded_step(const fs::path& record) {
    const auto text = read_file(record);
    if (!text) return std::nullopt;
    // Only the first line counts; without a newline, find gives npos and substr takes the whole
    // text. The text "step lift\n" yields "lift".
    const std::string_view line = trim(std::string_view(text.value()).substr(0, text.value().find('\n')));
    if (!line.starts_with(kStepLead) || line.size() == kStepLead.size()) return std::nullopt;
    return std::string(trim(line.substr(kStepLead.size())));
}

std::optional<std::string> cut_off_step(const Layout& layout) {
    const fs::path record = run_record_path(layout);
    auto step = recorded_step(record);
    // A launcher that holds the lock is setting the game up right now: not cut off.
    if (!step || !setup_lock_free(record.parent_path())) return std::nullopt;
    return step;
}

// Takes the title shown to the user, which run_setup looks up from the recorded step id.
std::string cut_off_log_line(const std::string& title) {
    return "--- the last set-up was cut off during \"" + title +
           "\" and did not finish; this one goes on from there and starts that step over";
}

} // namespace tervalis::setup
