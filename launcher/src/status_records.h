// The progress records the launcher sends to its page, and the managed states
// that hold their current values.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tervalis {

struct GameFile {
    std::string name;
    bool fresh = false;
    bool operator==(const GameFile&) const = default;
};

struct GameStatus {
    std::string state = "idle"; // "idle", "running", "building", "exited"
    std::optional<int32_t> code;
    bool crashed = false;
    std::vector<GameFile> files;
    std::string message;
    uint64_t done = 0;
    uint64_t total = 0;
    bool operator==(const GameStatus&) const = default;
};

struct UpdateStatus {
    std::string state; // empty before the first update, then "running", "done", "error"
    std::string phase;
    uint64_t done = 0;
    uint64_t total = 0;
    std::string message;
    std::string version;
    std::optional<bool> rebuild;
    std::string rebuild_reason;
};

struct SetupStatus {
    std::string state; // empty before the first set-up, then "running", "done", "error", "cancelled"
    std::string step;
    uint64_t done = 0;
    uint64_t total = 0;
    std::string message;
};

// Compact JSON, members in field order, every member present.
std::string game_status_json(const GameStatus& status);
std::string update_status_json(const UpdateStatus& status);
std::string setup_status_json(const SetupStatus& status);

// The game's current status; replaced whole under its lock.
class PlayState {
  public:
    GameStatus get() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    void set(GameStatus status) {
        std::lock_guard lock(mutex_);
        status_ = std::move(status);
    }
    // The busy check and the first status of a start in one hold of the lock, so
    // two starts at the same moment cannot both go ahead. False: busy, unchanged.
    bool claim(GameStatus status) {
        std::lock_guard lock(mutex_);
        if (status_.state == "running" || status_.state == "building") return false;
        status_ = std::move(status);
        return true;
    }
    // Held by a start from its busy check to its claim, across the run folder's lock in
    // between: a second start of this launcher then sees the first as busy instead of
    // losing the folder's lock to it and being told of another launcher.
    [[nodiscard]] std::unique_lock<std::mutex> hold_start() { return std::unique_lock(start_mutex_); }

  private:
    mutable std::mutex mutex_;
    std::mutex start_mutex_;
    GameStatus status_;
};

// The game or a pipeline pre-build runs.
bool game_busy(const PlayState& play);

namespace setup {

// Where the set-up thread and the commands meet. The two mutexes are never
// held together.
struct Shared {
    std::mutex status_mutex;
    SetupStatus status;
    std::mutex log_mutex;
    std::deque<std::string> log_lines; // at most 600, oldest first
    std::atomic<uint32_t> child_pid{0};
    // Held while a cancel signals child_pid and while the set-up clears it
    // before releasing the ended child's id; never with the other two.
    std::mutex child_mutex;
    std::atomic<bool> cancel_requested{false};

    SetupStatus get_status() {
        std::lock_guard lock(status_mutex);
        return status;
    }
};

} // namespace setup

namespace update {

struct Shared {
    std::mutex mutex;
    UpdateStatus status;
    std::atomic<bool> cancel{false};
};

} // namespace update

} // namespace tervalis
