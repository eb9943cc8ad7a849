#pragma once
// The Vulkan-call worker "nvn-rec": with [nvn] replay_threads = 2 the render thread's command
// recording calls, made while it replays a submission, become records of a ring that the
// worker executes in order. Wrappers in the entry table decide per call (cmdq_wrappers.cpp);
// the render thread drains the ring wherever it needs its command buffer, pool or queue back.
#include "gfx/nvn/submit/vk_call_ring.h"

#include <cstdint>
#include <string>

namespace zelk::nvn {

// True only on the render thread inside a deferral scope; every wrapper reads it first.
extern thread_local bool t_defer_vk_calls;

// The mode for a [nvn] replay_threads text and a physical core count: 1 or 2. Anything but
// "1" and "2" follows the automatic rule (the worker from 6 cores), which gives its log text.
int replay_threads_choice(const std::string& text, int physical_cores, std::string* auto_line);
// [nvn] replay_batch as used: below 2 is 1, above 256 is 256.
uint32_t replay_batch_limit(int64_t value);
// The host's physical cores as the scheduler sees them (the limited count under a CPU limit).
int physical_core_count();
// The mode chosen by the last start_cmdq (1 before).
int replay_threads_mode();

// bring_up calls start_cmdq once the entry table is loaded, before the render thread starts;
// tear_down calls stop_cmdq after the render thread was joined. The wrappers stay installed.
void start_cmdq();
void stop_cmdq();
bool cmdq_running();

// Producer side (render thread, t_defer_vk_calls set).
void* cmdq_alloc(CmdqExecutor exec, uint64_t arg_bytes);
void cmdq_commit();
void cmdq_drain();
// A call the ring cannot carry: drains and counts it; the caller then calls directly.
void cmdq_direct_call();

// What the current statistics window has counted (tests and the line).
CmdqCounters cmdq_counters();

// Opened by run_submission right after the command buffer begins; close() (or the
// destructor, when an exception leaves the replay) drains before the buffer ends.
class DeferralScope {
  public:
    DeferralScope();
    ~DeferralScope() { close(); }
    DeferralScope(const DeferralScope&) = delete;
    DeferralScope& operator=(const DeferralScope&) = delete;
    void close();
    bool deferring() const { return set_; }

  private:
    bool set_ = false;
};

// Code that records into the render thread's command buffer outside the wrapped table (the
// upscalers' evaluation) runs inside one: the ring is drained and deferral is off meanwhile.
class DirectSection {
  public:
    DirectSection() : was_(t_defer_vk_calls) {
        if (was_) {
            cmdq_drain();
            t_defer_vk_calls = false;
        }
    }
    ~DirectSection() { t_defer_vk_calls = was_; }
    DirectSection(const DirectSection&) = delete;
    DirectSection& operator=(const DirectSection&) = delete;

  private:
    bool was_;
};

// Installs the wrappers over the entry table (each slot once; null slots stay null); true when
// the table holds them. Called by start_cmdq and again after every later table load.
bool install_cmdq_wrappers();
// Whether the entry named holds a wrapper, and whether that wrapper records (false: it drains).
bool cmdq_wrapped(const char* name, bool* records = nullptr);

} // namespace zelk::nvn
