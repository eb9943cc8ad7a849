// The harness record, its [test] configuration and the run end with its result file.
#include "tt/tt_harness.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/run_mode.h"
#include "core/title_profile.h"
#include "diag/run_summary.h"
#include "diag/watchdog.h"
#include "gfx/output/picture/screenshot_writer.h"
#include "guest/guest_interface.h"
#include "kernel/process_svc.h"
#include "platform/process.h"
#include "platform/thread_info.h"
#include "tt/frame_step.h"
#include "tt/held_inputs.h"
#include "tt/script_runner.h"
#include "tt/test_script.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace zelk::tt {
namespace fs = std::filesystem;

namespace {

TtHarness* g_harness = new TtHarness(); // never destroyed: the run end may come at any moment

uint64_t steady_ns() {
    return now_ns();
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// How many leading characters are a drive or root prefix ("C:\", "/", "\\").
size_t root_prefix_length(const std::string& path) {
    // "C:\x" gives 3, "C:x" gives 2, "//srv" gives 2 and a relative path gives 0. The cast is
    // needed because isalpha is undefined for negative char values.
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
        return path.size() >= 3 && is_separator(path[2]) ? 3 : 2;
    size_t n = 0;
    while (n < path.size() && is_separator(path[n]))
        ++n;
    return n;
}

// Clearing the pointer lets this run twice and turns off the places that test trace before
// flushing.
void close_trace(TtHarness& h) {
    if (h.trace) std::fclose(h.trace);
    h.trace = nullptr;
}

// The error_code overload makes a failing query count as "no such file" instead of throwing.
bool file_exists(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Used by end_run when no exit callback is set. The log is flushed first because the process ends
// right after.
void default_exit(int code) {
    flush_log_now();
    platform::exit_process_now(code);
}

// Appends only the elements; the caller writes the brackets. The names a and b give "a","b", and
// an empty list adds nothing.
void json_list(std::string& out, const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i)
        out += (i ? ",\"" : "\"") + json_escape(names[i]) + "\"";
}

// Screenshots the run listed but that never reached the disk move to missing_shots.
bool move_missing_shots(TtHarness& h) {
    bool moved = false;
    for (auto it = h.shots.begin(); it != h.shots.end();) {
        if (file_exists(join_path(h.shot_dir, *it))) {
            ++it;
            continue;
        }
        // The name is copied before the erase, which invalidates the iterator; erase returns the
        // next element, so only the kept branch advances by itself.
        h.missing_shots.push_back(*it);
        it = h.shots.erase(it);
        moved = true;
    }
    return moved;
}

void log_run_ended(const std::string& verdict, int code, const std::string& message) {
    log_message(LOG_INFO, "tt", "run ended: %s (exit code %d) %s", verdict.c_str(), code, message.c_str());
}

// Set-up failures of the replay, the region table and the script share exit code 2 and the verdict
// "error".
void end_run_with_error(TtHarness& h, const std::string& message) {
    (void)h;
    end_run(2, "error", message);
}

} // namespace

TtHarness& tt_harness() {
    return *g_harness;
}

bool tt_enabled() {
    return tt_harness().active.load();
}
// The configured flag counts only while a run is active, so the answer turns false once tt_finish
// clears active.
bool tt_deterministic() {
    return tt_harness().active.load() && tt_harness().deterministic;
}
const std::string& tt_out_dir() {
    return tt_harness().out_dir;
}
bool tt_run_ended() {
    return tt_harness().ended.load();
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (is_separator(dir.back())) return dir + name;
    return dir + "/" + name;
}

void make_dirs(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    // Each separator past the root prefix ends one parent: "out/a/b" creates "out", then "out/a",
    // and the line after the loop creates the full path. Errors are ignored, so callers learn of a
    // failure only when they open a file there.
    for (size_t i = root_prefix_length(path); i < path.size(); ++i)
        if (is_separator(path[i]) && i > 0) fs::create_directory(path.substr(0, i), ec);
    fs::create_directory(path, ec);
}

// Replaces the region list with the comma-separated pieces of the text. "0x1000+0x20, module:main"
// gives one region at 0x1000 of 0x20 bytes and one with the module name "main".
void parse_hash_regions(const std::string& text) {
    TtHarness& h = tt_harness();
    h.hash_regions.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string piece =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Without a further comma, start moves past size() and ends the loop; the <= in the
        // condition lets a trailing comma yield one last empty piece, which is skipped.
        start = comma == std::string::npos ? text.size() + 1 : comma + 1;
        size_t b = piece.find_first_not_of(' '), e = piece.find_last_not_of(' ');
        if (b == std::string::npos) continue;
        piece = piece.substr(b, e - b + 1);
        if (piece.rfind("module:", 0) == 0) {
            h.hash_regions.push_back({0, 0, piece.substr(7)});
            continue;
        }
        size_t plus = piece.find('+');
        if (plus == std::string::npos) {
            log_message(LOG_WARN, "tt", "hash_regions: ignoring '%s' (want 0xADDR+0xSIZE or module:<name>)",
                        piece.c_str());
            continue;
        }
        // Base 0 accepts 0x hexadecimal, decimal and leading-zero octal, and strtoull skips blanks
        // before the number, so "0x1000 + 32" also works.
        uint64_t address = std::strtoull(piece.substr(0, plus).c_str(), nullptr, 0);
        uint64_t size = std::strtoull(piece.substr(plus + 1).c_str(), nullptr, 0);
        // Unreadable text parses as 0, so a piece with a zero address or size is dropped here
        // without a warning.
        if (address && size) h.hash_regions.push_back({address, size, ""});
    }
}

// Reads the settings first, then opens the trace, loads the replay, regions and script, and only
// at the end connects frame source, exit hooks and wall thread. A load failure goes through
// end_run, which takes the same lock again; this is why the mutex must be recursive. The "return
// true" after such a failure is reached only when an exit callback returns.
bool tt_configure() {
    TtHarness& h = tt_harness();
    std::lock_guard<std::recursive_mutex> lock(h.lock);
    // Later calls read no settings again; they report the active flag as it stands, which is false
    // after tt_finish.
    if (h.configured) return h.active;
    h.configured = true;
    h.clock_owner = 0;
    h.script = get_string("test", "script", "");
    h.record = get_string("test", "record", "");
    h.replay = get_string("test", "replay", "");
    h.deterministic = get_bool("test", "deterministic", false);
    std::string trace = get_string("test", "trace", "");
    std::string source = get_string("test", "frame_source", "hook");
    // A script, recording, replay, trace path or deterministic mode switches the run on by itself;
    // "enabled" is read only when none of them is set.
    bool active =
        !h.script.empty() || !h.record.empty() || !h.replay.empty() || !trace.empty() || h.deterministic;
    if (!active) active = get_bool("test", "enabled", false);
    if (!active) return false;
    h.active = true;
    h.has_script = !h.script.empty();

    h.out_dir = get_string("test", "out", "testout");
    h.seed = static_cast<uint64_t>(get_int("test", "seed", 0x5EED5EED));
    // The default step is a sixtieth of a second of guest ticks: at 19.2 MHz, 19200000 / 60 =
    // 320000.
    h.clock_step_ticks =
        static_cast<uint64_t>(get_int("test", "clock_step_ticks", int64_t(guest_tick_frequency() / 60)));
    h.max_frames = static_cast<uint64_t>(get_int("test", "max_frames", 0));
    // Only a scripted run has a time limit by default; 0 means that no wall thread is started.
    h.wall_timeout_s = get_double("test", "wall_timeout_s", h.has_script ? 900.0 : 0.0);
    h.freeze_exit = get_bool("test", "freeze_exit", h.has_script);
    // Only a watchdog that is already running is replaced; freeze_exit alone does not start one.
    if (h.freeze_exit && watchdog_running()) { // the run ends on a freeze, after its report
        stop_watchdog();
        WatchdogOptions options;
        options.poll_ms = 250;
        options.callback = [](const char*, uint64_t) { tt_on_freeze(); };
        start_watchdog(options);
    }
    h.require_shots = get_bool("test", "require_shots", false);
    set_tt_require_shots(h.require_shots);
    h.replay_exit = get_bool("test", "replay_exit", false);
    h.shot_dir = get_string("test", "shot_dir", "");
    if (h.shot_dir.empty()) h.shot_dir = join_path(h.out_dir, "shots");
    // The configured game_base wins over the title's base, which in turn wins over the built-in
    // default.
    uint64_t base = title_profile().game_base ? title_profile().game_base : kDefaultGameBase;
    harness_game_base().store(static_cast<uint64_t>(get_int("test", "game_base", int64_t(base))));
    parse_hash_regions(get_string("test", "hash_regions", ""));

    if (source == "tick")
        h.frame_source = kSourceTick;
    else if (source == "manual")
        h.frame_source = kSourceManual;
    else if (source.rfind("svc:", 0) == 0) {
        h.frame_source = kSourceSvc;
        uint64_t n = std::strtoull(source.c_str() + 4, nullptr, 0);
        // "svc:8" makes every eighth SVC a boundary. Zero or unreadable text becomes 1, because a
        // stored divisor of 0 means that counting is off.
        h.svc_divisor = n ? static_cast<uint32_t>(n) : 1;
    } else
        h.frame_source = kSourceHook;

    h.start_ns = steady_ns();
    // Every run's frame records carry the virtual clock; only a deterministic run moves it.
    std::atomic<uint64_t>& clock = kernel::guest_virtual_clock();
    // The clock is only ever raised to the start value here, so a guest that is already past it
    // does not see time run backwards.
    if (clock.load() < h.clock_start) clock.store(h.clock_start);
    h.random_draws = 0;
    if (h.deterministic) set_deterministic_run(true);
    make_dirs(h.out_dir);
    make_dirs(h.shot_dir);

    h.trace_path = trace.empty() ? join_path(h.out_dir, "trace.jsonl") : trace;
    // The path "none" suppresses the trace file, yet as a non-empty setting it has already made
    // the run active above.
    if (h.trace_path != "none") {
        h.trace = std::fopen(h.trace_path.c_str(), "wb");
        if (h.trace)
            std::fprintf(h.trace, "{\"trace\":1,\"source\":\"zelk\",\"seed\":%llu,\"deterministic\":%s}\n",
                         static_cast<unsigned long long>(h.seed), h.deterministic ? "true" : "false");
        if (h.trace)
            std::fflush(h.trace); // a reader sees the header even when the process dies
        else
            log_message(LOG_ERROR, "tt", "cannot open the trace file %s", h.trace_path.c_str());
    }

    std::string reason;
    if (!h.replay.empty()) {
        if (!load_recording(h.replay_rec, h.replay, &reason)) {
            log_message(LOG_ERROR, "tt", "cannot read the input trace %s: %s", h.replay.c_str(),
                        reason.c_str());
            end_run_with_error(h, "cannot read replay file: " + reason);
            return true;
        }
        h.replay_loaded = true;
    }
    h.recording = !h.record.empty();

    if (h.has_script) {
        std::string regions = get_string("test", "regions", "");
        if (regions.empty()) {
            // Both separator kinds are accepted: "scripts/a.txt" looks for "scripts/regions.tsv",
            // and a bare file name looks in the working directory.
            size_t cut = h.script.find_last_of("/\\");
            std::string beside =
                join_path(cut == std::string::npos ? "" : h.script.substr(0, cut), "regions.tsv");
            if (file_exists(beside)) regions = beside;
        }
        if (!regions.empty()) {
            // Having no region file is fine, but one that was configured or found beside the
            // script must load, or the run ends.
            if (!load_region_table(h.regions, regions, &reason)) {
                end_run_with_error(h, "regions file: " + reason);
                return true;
            }
            h.regions_loaded = true;
        }
        // The region table has to be loaded before this call, since the script loader receives it,
        // or null when there is none.
        if (!load_script(h.script, h.regions_loaded ? &h.regions : nullptr, reason)) {
            log_message(LOG_ERROR, "tt", "script error: %s", reason.c_str());
            end_run_with_error(h, reason);
            return true;
        }
        h.script_ok = true;
    }

    log_message(LOG_INFO, "tt",
                "test tooling on: script='%s' replay='%s' record='%s' deterministic=%d seed=0x%llx source=%s "
                "out='%s' regions=%zu",
                h.script.c_str(), h.replay.c_str(), h.record.c_str(), h.deterministic ? 1 : 0,
                static_cast<unsigned long long>(h.seed), source.c_str(), h.out_dir.c_str(),
                h.hash_regions.size());
    // The crash handler and the watchdog take no harness callbacks yet: a crash or a freeze
    // ends the process through their own paths and leaves no result file.
    if (h.has_script)
        log_message(LOG_DEBUG, "tt",
                    "crash and freeze verdicts: not connected (no callback slot in the handlers)");
    if (h.frame_source == kSourceSvc) {
        svc_frame_divisor().store(h.svc_divisor);
        set_harness_svc_step(h.svc_divisor, tt_frame_step);
    }
    if (h.frame_source == kSourceHook) probe_install_frame_hook();
    // This test must stay ahead of the tick check below, because it may switch the source to tick
    // and the tick hook is then still to be set.
    if (h.frame_source == kSourceHook && !game_has_frame_hook()) {
        h.frame_source = kSourceTick;
        log_message(LOG_INFO, "tt",
                    "frame source: the game (%s) has no frame hook, so each presented frame is a frame "
                    "boundary ([test] frame_source = tick)",
                    title_profile().display_title);
    }
    // Each presented frame is a boundary for the tick source (the present path calls this).
    if (h.frame_source == kSourceTick) set_frame_tick_hook([] { tt_source_boundary(kSourceTick, nullptr); });
    add_run_end_step(tt_finish);
    // The game's exit SVC ends the process at once, past the runtime's finish: the run ends there.
    kernel::set_exit_process_hook([](int code) {
        // The code is recorded before tt_finish runs, since tt_finish chooses the verdict from it.
        tt_set_game_exit_code(code);
        tt_finish();
    });
    if (h.wall_timeout_s > 0) start_wall_thread(h.wall_timeout_s);
    return true;
}

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes there are not one.
size_t utf8_sequence(const std::string& text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // The length is checked before any following byte is read, so a sequence cut off by the end of
    // the text gives 0 without reading past it.
    if (n == 0 || i + n > text.size()) return 0;
    const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
    // The second byte's range rules out overlong forms, surrogates and code points past 10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // E0 80 80 is overlong and fails because 80 is below A0; ED A0 80 is a surrogate and fails
    // because A0 is above 9F.
    if (c == 0xE0)
        lo = 0xA0;
    else if (c == 0xED)
        hi = 0x9F;
    else if (c == 0xF0)
        lo = 0x90;
    else if (c == 0xF4)
        hi = 0x8F;
    if (c1 < lo || c1 > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
    return n;
}

} // namespace

// Control bytes escaped; a byte that is not part of well-formed UTF-8 becomes U+FFFD, so the
// trace and the result file always stay readable JSON.
std::string json_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            size_t n = utf8_sequence(text, i);
            if (n)
                out.append(text, i, n), i += n;
            else
                out += "\\ufffd", ++i;
            continue;
        }
        ++i;
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else
                out += static_cast<char>(c);
        }
    }
    return out;
}

// Rewrites the whole file on each call, which lets end_run call it a second time with the
// corrected shot lists. When the file cannot be opened it returns silently, and the exit code is
// then the only verdict.
void write_result_json(int code, const char* verdict, const std::string& message) {
    TtHarness& h = tt_harness();
    std::FILE* f = std::fopen(join_path(h.out_dir, "result.json").c_str(), "wb");
    if (!f) return;
    double wall = double(steady_ns() - h.start_ns) / 1e9;
    // The verdict is escaped too: end_process passes any reason word through here.
    std::fprintf(f,
                 "{\n \"schema\":1,\n \"verdict\":\"%s\",\n \"exit_code\":%d,\n \"message\":\"%s\",\n "
                 "\"script\":\"%s\",\n"
                 " \"frames\":%llu,\n \"wall_s\":%.3f,\n",
                 json_escape(verdict ? verdict : "").c_str(), code, json_escape(message).c_str(),
                 json_escape(h.script).c_str(), static_cast<unsigned long long>(tt_frame()), wall);
    std::fprintf(
        f,
        " \"deterministic\":%s,\n \"seed\":%llu,\n \"final_hash\":\"%016llx\",\n \"steps_total\":%zu,\n"
        " \"steps_done\":%zu,\n \"fail_line\":%d,\n",
        h.deterministic ? "true" : "false", static_cast<unsigned long long>(h.seed),
        static_cast<unsigned long long>(h.state_hash), h.steps_total, h.steps_done, h.fail_line);
    std::string tail = " \"checkpoints\":[";
    for (size_t i = 0; i < h.checkpoints.size(); ++i) {
        // The label has no length limit and is therefore appended outside the buffer. The rest
        // needs at most 57 characters, with 20 digits of frame and 16 of hash.
        char buf[96];
        std::snprintf(buf, sizeof buf, "\",\"frame\":%llu,\"hash\":\"%016llx\"}",
                      static_cast<unsigned long long>(h.checkpoints[i].frame),
                      static_cast<unsigned long long>(h.checkpoints[i].hash));
        tail += (i ? ",{\"label\":\"" : "{\"label\":\"") + json_escape(h.checkpoints[i].label) + buf;
    }
    tail += "],\n \"shots\":[";
    json_list(tail, h.shots);
    tail += "],\n \"missing_shots\":[";
    json_list(tail, h.missing_shots);
    tail += "]\n}\n";
    std::fputs(tail.c_str(), f);
    std::fclose(f);
}

// Called from both end_run and tt_finish. The trace is flushed even when nothing is recorded, and
// the end frame is taken at the moment of saving.
void save_recording() {
    TtHarness& h = tt_harness();
    if (h.trace) std::fflush(h.trace);
    if (!h.recording || h.record.empty()) return;
    std::string reason;
    h.recording_out.end_frame = tt_frame();
    if (!save_recording(h.recording_out, h.record, &reason))
        log_message(LOG_ERROR, "tt", "cannot write the input recording %s: %s", h.record.c_str(),
                    reason.c_str());
}

// Works in three steps: under the lock it claims the end and writes the result and recording, then
// it waits for screenshots, then it takes the lock again to correct the shot lists. The process
// exit or the callback comes last, after this function has released its own hold on the lock.
void end_run(int code, const char* verdict, const std::string& message) {
    TtHarness& h = tt_harness();
    {
        std::lock_guard<std::recursive_mutex> lock(h.lock);
        // A second caller, such as a timeout racing with a script's verdict, returns here and
        // leaves the first verdict and exit code in place.
        if (h.ended) return;
        h.ended = true;
        h.exit_code = code;
        h.verdict = verdict ? verdict : "";
        h.message = message;
        // The wall thread sees this at its next check, at most about 50 ms later, and leaves
        // without reporting a timeout.
        h.stop = true;
        log_run_ended(h.verdict, code, message);
        if (code == 0 || code == 1)
            log_lines(LOG_INFO, "tt",
                      "state at the end of the run:", "state at the end of the run:", describe_run_state());
        tt_release_held_inputs();
        // The result is written before the wait for screenshots, so a verdict is already on disk
        // if the process dies during that wait.
        write_result_json(code, h.verdict.c_str(), message);
        save_recording();
        if (h.trace) std::fflush(h.trace);
    }
    // Shots still being written are waited for (bounded); one listed but not on disk is missing.
    gfx::wait_screenshots();
    {
        std::lock_guard<std::recursive_mutex> lock(h.lock);
        // The file is rewritten only when a listed shot turned out to be missing; otherwise the
        // first version stands.
        if (move_missing_shots(h)) write_result_json(code, h.verdict.c_str(), message);
    }
    if (h.exit_callback)
        h.exit_callback(code);
    else
        default_exit(code);
}

// Records exit code 4 and returns without ending the process. It takes no lock, so it cannot block
// on one that a stopped thread holds.
void tt_on_crash(const char* text) {
    TtHarness& h = tt_harness();
    if (!h.active || h.ended) return;
    h.ended = true;
    h.exit_code = 4;
    h.verdict = "crash";
    std::string message = text ? text : "";
    // Only the first line is kept; without a line break find returns npos and substr keeps the
    // whole text.
    message = message.substr(0, message.find('\n'));
    h.message = message;
    write_result_json(4, "crash", message);
    if (h.trace) std::fflush(h.trace);
}

// The freeze is logged in any active run, but the run ends, with code 5, only when freeze_exit is
// set.
void tt_on_freeze() {
    TtHarness& h = tt_harness();
    if (!h.active) return;
    log_message(LOG_ERROR, "tt", "freeze detected by the watchdog at frame %llu",
                static_cast<unsigned long long>(tt_frame()));
    if (h.freeze_exit)
        end_run(5, "freeze", "the watchdog saw no frame tick (thread dump in the freeze report)");
}

// The thread may keep a reference to the harness because that record is never destroyed. It sleeps
// in 50 ms slices instead of once for the whole limit, so the join in tt_finish does not wait out
// the timeout.
void start_wall_thread(double seconds) {
    TtHarness& h = tt_harness();
    h.wall_thread = std::thread([&h, seconds] {
        platform::set_current_thread_name("tt-wall");
        // Fractions of a second count to the millisecond, so 1.5 gives 1500 ms, while the timeout
        // message shows whole seconds only.
        uint64_t ms = static_cast<uint64_t>(seconds * 1000.0);
        uint64_t deadline = steady_ns() + ms * 1000000ull;
        while (steady_ns() < deadline) {
            if (h.stop) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The run may have ended during the last sleep, after stop was last checked.
        if (h.ended) return;
        end_run(124, "timeout",
                "wall-clock timeout of " + std::to_string(static_cast<uint64_t>(seconds)) +
                    " s reached after " + std::to_string(tt_frame()) + " frames");
    });
}

namespace {
std::atomic<StepOverrideFn> g_step_override{nullptr};
} // namespace

void set_step_override_hook(StepOverrideFn hook) {
    g_step_override.store(hook);
}

// Passes the rate to the registered hook, if there is one, and logs it in either case: 60 is shown
// as "1/60 s" and 0 as "the configured mode".
void set_game_step_rate(double hz) {
    TtHarness& h = tt_harness();
    if (!h.active) return;
    if (StepOverrideFn hook = g_step_override.load()) hook(hz);
    char what[64] = "the configured mode";
    if (hz > 0) std::snprintf(what, sizeof what, "1/%g s", hz);
    log_message(LOG_INFO, "tt", "game step: %s (frame %llu)", what,
                static_cast<unsigned long long>(tt_frame()));
}

// Closes a run that is still active: it stops the wall thread, disconnects the frame source,
// releases held inputs, picks a verdict if none exists, and saves the files. It does not exit the
// process; that is left to the caller.
void tt_finish() {
    TtHarness& h = tt_harness();
    // The wall thread is joined before the lock is taken: a timeout reached at this moment ends
    // the run from that thread, which needs the lock.
    if (h.active) {
        h.stop = true;
        // A thread cannot join itself, so the id test covers a call that arrives on the wall
        // thread.
        if (h.wall_thread.joinable() && h.wall_thread.get_id() != std::this_thread::get_id())
            h.wall_thread.join();
    }
    std::lock_guard<std::recursive_mutex> lock(h.lock);
    // Checked again under the lock: of two callers arriving together, the second finds active
    // already cleared and does nothing.
    if (!h.active) return;
    svc_frame_divisor().store(0);
    if (h.frame_source == kSourceTick) set_frame_tick_hook(nullptr);
    tt_release_held_inputs();
    // A verdict already set by end_run or tt_on_crash is kept; only a run without one gets its
    // verdict here.
    if (!h.ended) {
        h.ended = true;
        std::string message;
        // The script is tested first, so a game that exits with 0 in the middle of a script still
        // yields "error" with code 6.
        if (h.has_script) {
            h.verdict = "error";
            h.exit_code = 6;
            message = "the process ended before the script finished";
        } else if (h.game_exit_code > 0) {
            // The game's own failing end: the file must not tell a driver the opposite of the
            // process's exit code.
            h.verdict = "fail";
            h.exit_code = h.game_exit_code;
            message = "the game ended the process with exit code " + std::to_string(h.exit_code);
            log_run_ended(h.verdict, h.exit_code, message);
        } else {
            h.verdict = "pass";
            h.exit_code = 0;
        }
        h.message = message;
        write_result_json(h.exit_code, h.verdict.c_str(), message);
    }
    save_recording();
    // Must follow save_recording, which still flushes the trace.
    close_trace(h);
    h.active = false;
}

void tt_set_game_exit_code(int code) {
    TtHarness& h = tt_harness();
    std::lock_guard<std::recursive_mutex> lock(h.lock);
    h.game_exit_code = code;
}

} // namespace zelk::tt
