// The six events the launcher pushes to its page, and the hub that hands each
// one to every listener (the window's web view, the browser bridge, tests).
// Emitting is safe from any thread and never fails the work that reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "status_records.h"

namespace tervalis {

// Letters, digits, "-", "/", ":" and "_", at least one.
bool valid_event_name(std::string_view name);

class EventHub {
  public:
    using Listener = std::function<void(const std::string& name, const std::string& payload)>;

    int listen(Listener listener);
    void unlisten(int id);
    // Hands the compact JSON payload to every listener; a listener that throws
    // is ignored. No lock is held while listeners run.
    void emit(std::string_view name, std::string payload) const;

  private:
    mutable std::mutex mutex_;
    int next_id_ = 1;
    std::vector<std::pair<int, std::shared_ptr<Listener>>> listeners_;
};

struct NupProgress {
    uint64_t done = 0;
    uint64_t total = 0;
    std::string file;
};

struct DownloadProgress {
    std::string file_id;
    uint64_t done = 0;
    uint64_t total = 0;
};

std::string nup_progress_json(const NupProgress& p);
std::string download_progress_json(const DownloadProgress& p);
std::string setup_log_json(const std::vector<std::string>& lines);

void emit_setup_status(const EventHub& hub, const SetupStatus& status);
void emit_setup_log(const EventHub& hub, const std::vector<std::string>& lines);
void emit_update_status(const EventHub& hub, const UpdateStatus& status);
// Stores the record in PlayState first, then sends it.
void emit_game_status(PlayState& play, const EventHub& hub, GameStatus status);
// Stores the record only when neither the game nor a pre-build runs, then sends
// it; false (nothing stored or sent) when one does.
bool claim_game_status(PlayState& play, const EventHub& hub, GameStatus status);
// Sent about once per per cent of the bytes: when total is 0, when done
// equals total, or when done has moved on by total / 100 since `last`
// (wrapping, so a count that went back is sent at once).
void emit_nup_progress(const EventHub& hub, uint64_t& last, uint64_t done, uint64_t total,
                       std::string_view file);
void emit_download_progress(const EventHub& hub, const DownloadProgress& progress);

// Gathers a set-up child's output lines into batches for the set-up log: a
// batch goes to the sink when more than 200 lines wait or more than 250 ms
// passed since the last flush (tested on every line and on every poll), and
// once more at the end of the output.
class SetupLogBatcher {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sink = std::function<void(std::vector<std::string>)>;
    explicit SetupLogBatcher(
        Sink sink, Clock clock = [] { return std::chrono::steady_clock::now(); });

    void add(std::string line);
    // The time test alone, for a pass that brought no line.
    void poll();
    void finish();

  private:
    bool due() const;
    void flush();

    Sink sink_;
    Clock clock_;
    std::chrono::steady_clock::time_point last_flush_;
    std::vector<std::string> waiting_;
};

inline constexpr size_t kSetupLogRing = 600;

} // namespace tervalis
