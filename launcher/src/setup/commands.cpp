/*
 * Runs the set-up on a background thread and answers the page's questions about it. start_setup
 * checks the processor, layout and folders, marks the shared status "running" and hands the work
 * to Worker; setup_status then reads that status and the log, each under its own mutex. Cancelling
 * sets a flag and ends the child's process tree, so the thread itself brings the run to its end.
 * The rest looks for the outside build tools, expanding version patterns and reading clang's
 * version.
 */
#include "setup/commands.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "app.h"
#include "cpu_flavour.h"
#include "dump_check.h"
#include "launcher_config.h"
#include "layout.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/tool_names.h"
#include "setup/folder_claim.h"
#include "setup/run_record.h"
#include "setup/runner.h"
#include "setup/step_child.h"
#include "setup/steps.h"

namespace tervalis::setup {
namespace {

namespace fs = std::filesystem;

// Works on a copy, so "idle" appears only in the reply. The shared status keeps its empty state,
// which setup_status uses to tell that no set-up has run in this launcher.
ojson progress_json(SetupStatus s) {
    if (s.state.empty()) s.state = "idle";
    return ojson::parse(setup_status_json(s));
}

ojson nullable(const std::optional<std::string>& text) {
    return text ? ojson(*text) : ojson(nullptr);
}

} // namespace

Worker::~Worker() {
    // The flag is set before the child is ended, so the thread can already see the cancel when its
    // child goes away. Joining first would wait for the whole run.
    shared_->cancel_requested.store(true);
    kill_child_tree(*shared_);
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.join();
}

void Worker::start(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    // A run that is no longer "running" has at most its last event to send.
    if (thread_.joinable()) thread_.join();
    // Assigning to a std::thread that is still joinable ends the process through std::terminate,
    // so the join above has to come first.
    thread_ = std::thread(std::move(body));
}

std::optional<int> clang_major_version(std::string_view out) {
    const size_t at = out.find("clang version ");
    if (at == std::string_view::npos) return std::nullopt;
    // The searched text is 14 characters long, so the digits start right after it: "clang version
    // 22.1.0" gives 22, stopping at the dot. The bound on the number ends the loop after six
    // significant digits at most, well before an int could overflow.
    size_t i = at + 14;
    int major = 0;
    bool any = false;
    for (; i < out.size() && out[i] >= '0' && out[i] <= '9' && major < 100000; ++i) {
        major = major * 10 + (out[i] - '0');
        any = true;
    }
    if (!any) return std::nullopt;
    return major;
}

std::vector<fs::path> expand_version_folders(const std::string& pattern) {
    const size_t star = pattern.find('*');
    // A pattern without a star comes back as it is, without a look at the disk.
    if (star == std::string::npos) return {fs::path(pattern)};
    const size_t cut = pattern.rfind('/', star);
    const size_t end = pattern.find('/', star);
    const fs::path parent = cut == std::string::npos ? fs::path(".") : fs::path(pattern.substr(0, cut));
    const std::string before = pattern.substr(cut == std::string::npos ? 0 : cut + 1,
                                              star - (cut == std::string::npos ? 0 : cut + 1));
    const std::string after =
        pattern.substr(star + 1, (end == std::string::npos ? pattern.size() : end) - star - 1);
    const std::string rest = end == std::string::npos ? std::string() : pattern.substr(end + 1);
    std::vector<std::pair<long, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length test keeps prefix and suffix from overlapping in a short name; without it the
        // subtraction for the middle part could wrap around.
        if (name.size() < before.size() + after.size() || !name.starts_with(before) || !name.ends_with(after))
            continue;
        const std::string middle = name.substr(before.size(), name.size() - before.size() - after.size());
        // Only plain digits count, so "llvm-18.1" is passed over. Nine digits fit a 32-bit long,
        // which keeps std::stol from throwing.
        if (middle.empty() || middle.size() > 9 ||
            middle.find_first_not_of("0123456789") != std::string::npos)
            continue;
        found.emplace_back(std::stol(middle), rest.empty() ? it->path() : it->path() / rest);
    }
    // Sorted by number, not by text: 18 comes before 9, where a text sort would put "9" first.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    for (auto& f : found)
        out.push_back(std::move(f.second));
    return out;
}

ojson tool_check() {
    const platform::ToolNames& t = platform::kToolNames;
    ojson rows = ojson::array();
    for (const platform::ToolCheckRow& row : t.tool_checks) {
        std::vector<std::string> names;
        if (!row.program.empty()) names.emplace_back(row.program);
        std::vector<fs::path> candidates;
        for (const platform::ToolCandidate& c : row.candidates) {
            // An environment variable that is unset or empty gives way to the row's fallback; a
            // candidate with neither, or without a relative path, is dropped.
            std::optional<std::string> base = c.env && *c.env ? platform::get_env(c.env) : std::nullopt;
            if (!base || base->empty()) base = std::string(c.fallback);
            if (base->empty() || c.rel.empty()) continue;
            for (const fs::path& folder : expand_version_folders(*base)) {
                std::string path = folder.string();
                if (path.back() != t.path_separator) path += t.path_separator;
                path += c.rel;
                candidates.emplace_back(path);
            }
        }
        const auto found = names.empty() && candidates.empty() ? std::nullopt : find_tool(names, candidates);
        bool ok = found.has_value();
        // LLVM rows also need major version 22 or later: 21 turns the row to not ok, although the
        // path found is still shown. When the tool gives no output or no readable version, being
        // found is enough.
        if (ok && row.name.starts_with("LLVM")) {
            if (const auto out = standard_output(*found, {"--version"}))
                if (const auto major = clang_major_version(*out)) ok = *major >= 22;
        }
        ojson r;
        r["name"] = std::string(row.name);
        r["ok"] = ok;
        r["found"] = found ? slash_path(*found) : std::string();
        r["hint"] = std::string(row.hint);
        rows.push_back(std::move(r));
    }
    return rows;
}

ojson setup_status(App& app) {
    const LauncherConfig config = load_config();
    const SetupStatus status = app.setup->get_status();
    std::optional<std::string> running;
    if (status.state == "running") running = status.step;
    ojson steps = ojson::array();
    bool complete = false;
    ojson cut_off = nullptr;
    if (const auto layout = load_layout(config)) {
        const auto list = setup_steps(layout.value(), running);
        // An empty step list does not count as complete; otherwise one step in any state but
        // "done" makes it false. When the layout fails to load, the list stays empty and the reply
        // says not complete.
        complete = !list.empty();
        for (const SetupStep& s : list) {
            complete = complete && s.state == "done";
            ojson row;
            row["id"] = s.id;
            row["title"] = s.title;
            row["state"] = s.state;
            row["detail"] = s.detail;
            steps.push_back(std::move(row));
        }
        // Only before a set-up of this launcher (its own run says how it ended) and while
        // there is something left to do.
        if (status.state.empty() && !complete)
            if (const auto cut = cut_off_step(layout.value()))
                cut_off = {{"id", *cut}, {"title", step_title(layout.value(), *cut)}};
    }
    // A package extracted in part is still no checkout: no checkout's tools to show.
    const bool package = package_tools_dir().has_value() || incomplete_package().has_value();
    const auto flavour = build_cpu();
    ojson log = ojson::array();
    {
        // The mutex is held just for the copy, so a thread adding log lines is not kept waiting by
        // the tool check further down.
        std::lock_guard lock(app.setup->log_mutex);
        for (const std::string& line : app.setup->log_lines)
            log.push_back(line);
    }
    ojson out;
    out["progress"] = progress_json(status);
    out["steps"] = std::move(steps);
    out["complete"] = complete;
    out["tools"] = package ? ojson::array() : tool_check();
    out["log"] = std::move(log);
    out["jobs"] = build_jobs(config.jobs);
    out["package"] = package;
    out["cpu_problem"] = nullable(cpu_problem());
    out["cpu_note"] = flavour && *flavour == "compat" ? ojson(kCompatNote) : ojson(nullptr);
    out["cut_off"] = std::move(cut_off);
    return out;
}

Result<ojson> start_setup(App& app) {
    if (const auto problem = cpu_problem()) return Result<ojson>::failure(*problem);
    const LauncherConfig config = load_config();
    auto layout = load_layout(config);
    if (!layout) return Result<ojson>::failure(layout.error());
    // What would make the build or the last step fail, said before any tool runs.
    if (const auto problem = start_problem(layout.value())) return Result<ojson>::failure(*problem);
    Shared& shared = *app.setup;
    // Asked twice: first to refuse early, then after a refused claim, because the lock may be held
    // by this very launcher if another call got in between. The second answer picks the right
    // message.
    const auto running = [&] {
        std::lock_guard lock(shared.status_mutex);
        return shared.status.state == "running";
    };
    if (running()) return Result<ojson>::failure(kSetupAlreadyRunning);
    // Another launcher may be setting the same game up: its lock refuses us.
    auto claim = claim_setup_folders(layout->repo, layout->game_dir, layout->package_tools.has_value());
    if (!claim) return Result<ojson>::failure(running() ? kSetupAlreadyRunning : claim.error());
    {
        // Test and change happen under one lock, so of two calls arriving together only one can
        // set "running". Returning here drops the claim just taken.
        std::lock_guard lock(shared.status_mutex);
        if (shared.status.state == "running") return Result<ojson>::failure(kSetupAlreadyRunning);
        shared.status = {"running", "python", 0, 0, "Starting..."};
    }
    // Clears a cancel left from an earlier run or from a press while nothing ran; the flag would
    // otherwise still be set when this run begins.
    shared.cancel_requested.store(false);
    const uint32_t jobs = build_jobs(config.jobs);
    try {
        // The thread's function takes over the layout and the claim. std::function needs a
        // copyable body, which the shared pointer to the claim allows. If the thread cannot be
        // started, the body is destroyed and the claim goes with it.
        app.setup_worker.start(
            [&app, layout = std::move(layout.value()), jobs, claim = std::move(claim.value())]() mutable {
                setup_thread(app.events, layout, *app.setup, jobs);
                claim.reset(); // the folders are free for another launcher from here
            });
    } catch (const std::exception& e) {
        // No thread: the status must not stay "running" for ever.
        const std::string message = std::string("Set up could not start its thread: ") + e.what();
        std::lock_guard lock(shared.status_mutex);
        shared.status = {"error", "", 0, 0, message};
        return Result<ojson>::failure(message);
    }
    return ojson(nullptr);
}

// Returns without waiting for the thread, so the status may still read "running" for a while after
// this.
ojson cancel_setup(App& app) {
    app.setup->cancel_requested.store(true);
    kill_child_tree(*app.setup);
    return nullptr;
}

// Raises a separate stop flag and leaves cancel_requested alone, so this does not ask for the
// set-up itself to be cancelled.
ojson skip_pipelines(App& app) {
    app.pipeline_stop.store(true);
    return nullptr;
}

} // namespace tervalis::setup
