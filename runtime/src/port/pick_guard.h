#pragma once
// The guard that keeps a pick list from acting while one of the game's prompts, the steps that
// follow it, or the game's report window is over the list. It reads the game through a small
// view so that its clock rules can run on an injected clock.
#include <cstdint>
#include <functional>
#include <vector>

namespace zelk::port {

// What the guard reads and does in the game.
struct PickGuardView {
    // The processes over the list (the screen's child, else the parent's children up to the
    // screen), at most 16.
    std::function<std::vector<uint64_t>()> processes;
    // The game's report window, 0 when none (always 0 when its check failed).
    std::function<uint64_t()> report_window;
    std::function<void(uint64_t window)> close_report_window;
    // The list reads the directions again (the screen's input state leaves 12).
    std::function<void()> lift_input;
};

inline constexpr uint64_t kGuardNoProcessNs = 2000000000ull;
inline constexpr uint64_t kGuardAfterStepsNs = 4000000000ull;
inline constexpr uint64_t kGuardCloseReportNs = 5000000000ull;
inline constexpr uint64_t kGuardGiveUpReportNs = 8000000000ull;
inline constexpr uint64_t kReportRefusesANs = 9999999999ull;
inline constexpr int kGuardIgnoredBPresses = 3;
inline constexpr size_t kGuardMaxProcesses = 16;

class PickGuard {
  public:
    enum State : int {
        Idle = 0,
        PromptExpected = 1,
        PromptUp = 2,
        WaitingForReport = 3,
        StepsAfterPrompt = 4
    };

    // A new list opens: everything is forgotten; the report window up now is remembered.
    void open(uint64_t report_window_now);
    // activate returned 12: the game's prompt follows.
    void prompt_started(uint64_t now);
    // One step; true while the list must ignore input.
    bool step(const PickGuardView& view, uint64_t now);
    // B on a row under the guard: true when this press is ignored (the first three are).
    bool ignore_b();
    // A on a row with the report window `window` up (0 none): true when A is refused.
    bool report_refuses_a(uint64_t window, uint64_t now);

    State state() const { return state_; }

  private:
    void report_check(const PickGuardView& view, uint64_t now);
    void lift(const PickGuardView& view);
    bool over(const std::vector<uint64_t>& now, uint64_t process) const;
    void log_shared(const char* format, ...);

    State state_ = Idle;
    uint64_t since_ = 0;
    int b_ignored_ = 0;
    uint64_t first_ = 0;
    std::vector<uint64_t> remembered_, made_after_;
    uint64_t report_at_open_ = 0, refusing_window_ = 0, refusing_since_ = 0;
    int shared_lines_ = 0;
    bool closed_report_ = false;
    bool logged_b_ = false, logged_refused_ = false, logged_stay_ = false, logged_closing_ = false,
         logged_waits_ = false, logged_lift_ = false;
};

} // namespace zelk::port
