// The step a set-up is working on, kept on disk beside setup.log while the
// run lasts, so that a run the launcher never finished (closed, ended or
// killed mid-step, or paused) is told at the next start: the in-memory status
// of that launcher is gone, and setup.log ends mid-step.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "layout.h"

namespace tervalis::setup {

// "setup.state" in the folder of setup.log: one line, "step " and the step id.
std::filesystem::path run_record_path(const Layout& layout);

// Writes the step that began (a failure is ignored: the record only informs).
void record_step(const std::filesystem::path& record, const std::string& step);
// A run that ended done or failed leaves nothing to tell.
void clear_record(const std::filesystem::path& record);
// The step of the record, or none.
std::optional<std::string> recorded_step(const std::filesystem::path& record);

// The step the last set-up of this layout was cut off in, when no launcher is
// running a set-up there now; none otherwise.
std::optional<std::string> cut_off_step(const Layout& layout);

// The line a new run logs first about the run that was cut off.
std::string cut_off_log_line(const std::string& title);

} // namespace tervalis::setup
