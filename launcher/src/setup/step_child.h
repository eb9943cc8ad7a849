// The set-up's child processes: each outside tool runs hidden, at a lower
// priority, with its output read line by line into the set-up log and its
// progress lines turned into progress reports; a cancel ends its whole tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tool_names.h"
#include "status_records.h"

namespace tervalis::setup {

// A program, its arguments and the environment variables a step adds.
struct Command {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool operator==(const Command&) const = default;
};

struct Outcome {
    enum class Kind { Finished, Stopped, Failed };
    Kind kind = Kind::Finished;
    std::string message; // the failure sentence

    static Outcome finished() { return {Kind::Finished, {}}; }
    static Outcome stopped() { return {Kind::Stopped, {}}; }
    static Outcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }
    bool is_finished() const { return kind == Kind::Finished; }
    bool is_stopped() const { return kind == Kind::Stopped; }
    bool is_failed() const { return kind == Kind::Failed; }
};

// What one set-up run hands to every step.
struct SetupContext {
    SetupContext(std::filesystem::path log_path, Shared& shared,
                 std::function<void(const SetupStatus&)> on_status,
                 std::function<void(const std::vector<std::string>&)> on_log);

    std::filesystem::path log_path;
    Shared& shared;
    std::function<void(const SetupStatus&)> on_status;
    std::function<void(const std::vector<std::string>&)> on_log;
    std::mutex file_mutex;
    std::unique_ptr<std::ofstream> log_file; // none when setup.log could not be opened
};

struct Progress {
    uint64_t done = 0;
    uint64_t total = 0;
    std::optional<std::string> message; // none: the step's own message
    bool operator==(const Progress&) const = default;
};

// The three progress forms the build tools print ("@progress ", "scan: ",
// Ninja's "[done/total] ").
std::optional<Progress> parse_progress_line(std::string_view line);
// The text of an "@error " line ("\n" pairs become line feeds), or none.
std::optional<std::string> error_line_text(std::string_view line);
// The program and arguments, each in double quotes with \ and " escaped.
std::string quoted_command(const Command& command);
// Decimal, or "0x" and lower-case hex when the 32-bit value has its top bit set.
std::string exit_code_text(int64_t code);

Outcome run_step_child(SetupContext& context, const std::string& step, const std::string& message,
                       const Command& command, const std::filesystem::path& cwd);
void report_step_progress(SetupContext& context, const std::string& step, uint64_t done, uint64_t total,
                          const std::string& message);
void log_step_lines(SetupContext& context, std::vector<std::string> lines);

// Ends the running child's tree, if any. Holds the child lock, so the id
// cannot be released and reused between reading and signalling it.
void kill_child_tree(Shared& shared);

// Runs the command with its output discarded and waits: true on exit code 0.
bool run_check(const Command& command, const std::filesystem::path& cwd = {});

std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  const platform::ToolNames& names = platform::kToolNames);
std::optional<std::filesystem::path> find_tool(const std::vector<std::string>& names,
                                               const std::vector<std::filesystem::path>& candidates);

// The program's standard output (its errors discarded), or none when it cannot
// be started. A program that has not ended after 10 s is ended, so a broken
// tool never hangs the caller.
std::optional<std::string> standard_output(const std::filesystem::path& program,
                                           const std::vector<std::string>& args);

} // namespace tervalis::setup
