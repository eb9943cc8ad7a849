/*
 * Turns progress and status records into JSON and hands them to the listeners, and gathers log
 * lines into batches. The emit functions build the payload for one event name each and pass it to
 * EventHub::emit, which calls the listeners one after another on the caller's thread. The two
 * game-status functions also update PlayState, and do so before sending, so a listener that reads
 * it finds the new state. SetupLogBatcher stands apart from the hub and knows only its sink and
 * clock.
 */
#include "events.h"

#include "json_read.h"

namespace tervalis {

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

int EventHub::listen(Listener listener) {
    std::lock_guard lock(mutex_);
    const int id = next_id_++;
    listeners_.emplace_back(id, std::make_shared<Listener>(std::move(listener)));
    return id;
}

// An emit that has already copied its targets can still call this listener once after it is
// removed.
void EventHub::unlisten(int id) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void EventHub::emit(std::string_view name, std::string payload) const {
    if (!valid_event_name(name)) return;
    // The shared pointers keep each listener alive until its call is over, even if it is removed
    // meanwhile. Since the lock is released before the calls, a listener may itself call listen or
    // unlisten without a deadlock.
    std::vector<std::shared_ptr<Listener>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : listeners_)
            targets.push_back(entry.second);
    }
    const std::string event(name);
    for (const auto& target : targets) {
        try {
            (*target)(event, payload);
        } catch (...) {
            // A listener that is gone or broken must not stop the work that reports.
        }
    }
}

std::string nup_progress_json(const NupProgress& p) {
    ojson j;
    j["done"] = p.done;
    j["total"] = p.total;
    j["file"] = p.file;
    return compact_json(j);
}

std::string download_progress_json(const DownloadProgress& p) {
    ojson j;
    j["file_id"] = p.file_id;
    j["done"] = p.done;
    j["total"] = p.total;
    return compact_json(j);
}

std::string setup_log_json(const std::vector<std::string>& lines) {
    ojson j = ojson::array();
    for (const std::string& line : lines)
        j.push_back(line);
    return compact_json(j);
}

void emit_setup_status(const EventHub& hub, const SetupStatus& status) {
    hub.emit("setup-status", setup_status_json(status));
}

void emit_setup_log(const EventHub& hub, const std::vector<std::string>& lines) {
    hub.emit("setup-log", setup_log_json(lines));
}

void emit_update_status(const EventHub& hub, const UpdateStatus& status) {
    hub.emit("update-status", update_status_json(status));
}

void emit_game_status(PlayState& play, const EventHub& hub, GameStatus status) {
    // The payload is made first because the record is moved away on the next line.
    std::string payload = game_status_json(status);
    play.set(std::move(status));
    hub.emit("game-status", std::move(payload));
}

bool claim_game_status(PlayState& play, const EventHub& hub, GameStatus status) {
    std::string payload = game_status_json(status);
    if (!play.claim(std::move(status))) return false;
    hub.emit("game-status", std::move(payload));
    return true;
}

void emit_nup_progress(const EventHub& hub, uint64_t& last, uint64_t done, uint64_t total,
                       std::string_view file) {
    // With a total of 1,000 and last at 0, the next event goes out at 10. Below a total of 100 the
    // step is 0, so each call sends.
    const bool send = total == 0 || done == total || done - last >= total / 100;
    if (!send) return;
    // Moves only on a send, so small steps add up until they reach the threshold.
    last = done;
    hub.emit("nup-progress", nup_progress_json({done, total, std::string(file)}));
}

void emit_download_progress(const EventHub& hub, const DownloadProgress& progress) {
    hub.emit("mods-download", download_progress_json(progress));
}

SetupLogBatcher::SetupLogBatcher(Sink sink, Clock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)), last_flush_(clock_()) {}

bool SetupLogBatcher::due() const {
    // The 201st waiting line is the first to force a flush by count. Without waiting lines nothing
    // is due, however long ago the last flush was.
    return !waiting_.empty() &&
           (waiting_.size() > 200 || clock_() - last_flush_ > std::chrono::milliseconds(250));
}

void SetupLogBatcher::add(std::string line) {
    waiting_.push_back(std::move(line));
    if (due()) flush();
}

void SetupLogBatcher::poll() {
    if (due()) flush();
}

void SetupLogBatcher::finish() {
    if (!waiting_.empty()) flush();
}

void SetupLogBatcher::flush() {
    last_flush_ = clock_();
    std::vector<std::string> batch;
    // The swap empties waiting_ before the sink runs, so no line is handed over twice.
    batch.swap(waiting_);
    if (sink_) sink_(std::move(batch));
}

} // namespace tervalis
