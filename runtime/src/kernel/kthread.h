#pragma once
// Guest threads: each one is a host thread of its own, from StartThread until its entry
// returns or it calls ExitThread. There is no guest scheduler; a thread blocks only in the
// kernel's waits, on its own wake word.
#include "kernel/kobject.h"

#include <velorecomp/ctx>

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelk::platform {
struct HostThread;
}

namespace zelk::kernel {

inline constexpr int32_t kDefaultPriority = 44;
inline constexpr uint64_t kFirstThreadId = 80;
inline constexpr int32_t kUnknownHostPriority = INT32_MIN;

class KThread final : public KObject {
  public:
    KThread();
    ~KThread() override;
    uint32_t type() const override { return kTypeThread; }
    bool is_signaled() const override { return exited.load(std::memory_order_acquire) != 0; }

    uint64_t id = 0;
    uint32_t handle = 0;
    std::string name;
    GuestContext context{};
    uint64_t tls_page = 0;
    uint64_t tls_block = 0;
    uint64_t entry = 0;
    uint64_t arg = 0;
    uint64_t stack_top = 0;
    // Changed by SetThreadPriority and SetThreadCoreMask from any thread, without the kernel
    // lock; read by the waits under it (queue order, statistics), placement and the SVCs.
    std::atomic<int32_t> priority{kDefaultPriority};
    std::atomic<int32_t> ideal_core{0};
    std::atomic<uint64_t> core_mask{1};
    platform::HostThread* host_thread = nullptr;
    // Set by the host thread as it starts, cleared as the thread ends: placement reaches the
    // system only through it, so an ended thread's id (which another thread may have now) never.
    std::atomic<uint64_t> host_thread_id{0};
    // One placement at a time (apply_thread_placement); held by the thread while it starts a
    // thread of its own, which inherits its affinity and priority.
    std::mutex placement_lock;
    uint8_t started = 0;     // under the kernel lock
    uint8_t wait_cancel = 0; // under the kernel lock
    std::atomic<uint8_t> exited{0};
    std::atomic<uint8_t> boosted{0};
    // What the host thread has, as far as the runtime set it (or it inherited from its creator):
    // the affinity (0 unknown) and the host priority on the Windows scale. Placement leaves out
    // the calls that would set what is already there.
    std::atomic<uint64_t> host_affinity{0};
    std::atomic<int32_t> host_priority{kUnknownHostPriority};
    std::atomic<int32_t> last_processor{-1};
    int32_t occupancy_class = 0;
    uint64_t last_unblock = 0;
    // Wait state, under the kernel lock.
    uint8_t woken = 0;
    uint32_t wake_result = 0;
    uint64_t mutex_address = 0;
    uint64_t cv_key = 0;
    uint64_t wait_address = 0;
    uint32_t wait_tag = 0;
    const void* const* wait_handles = nullptr;
    int32_t wait_handle_count = 0;
    uint8_t in_sync_wait = 0;         // listed in the WaitSynchronization queues
    std::atomic<uint8_t> sleeping{0}; // blocked in a kernel wait (spinners for it give up)
    // ArbitrateLock's sleep: 1 asleep, next in line may be woken ahead; 2 woken ahead of its
    // hand-off (it polls for the word instead of sleeping through the wake-up).
    std::atomic<uint8_t> lock_sleep{0};
    // Bumped by every wake; a sleeping thread waits on it with the kernel lock released.
    std::atomic<uint32_t> wake_seq{0};
    std::weak_ptr<KThread> self;
    uint8_t spins_before_sleeping = 0;
    uint8_t polls_held_mutexes = 0;
    uint64_t lock_poll_ticks = 0; // how long ArbitrateLock's recent polls took (0: none yet)
    char short_name[32] = {};
    // Where ExitThread leaves to: the host thread procedure's frame (null on the main thread).
    std::jmp_buf* exit_point = nullptr;
};

// The calling host thread's guest thread (null on other host threads), and a strong reference.
KThread* current_kthread();
std::shared_ptr<KThread> current_kthread_ref();

std::shared_ptr<KThread> lookup_kthread(uint32_t handle);
// A new thread's handle, 0 on failure (no TLS memory, handle table full).
uint32_t create_guest_thread(uint64_t entry, uint64_t arg, uint64_t stack_top, int32_t priority,
                             int32_t ideal_core, const std::string& name);
uint32_t start_guest_thread(uint32_t handle);
// ExitThread's body: leaves the guest code through the host procedure's exit point.
[[noreturn]] void exit_guest_thread();
void mark_thread_exited(KThread& thread);
bool set_core_mask(KThread& thread, int32_t ideal, uint64_t mask);
bool set_thread_priority(KThread& thread, int32_t priority);
// The console cores the title sees (3 here), read once.
int app_core_count();

// The thread list.
std::vector<std::shared_ptr<KThread>> snapshot_threads();
size_t thread_list_size();
// Guest threads that have started and not exited.
size_t live_guest_threads();

// Used by the main thread's conversion (main_thread.cpp).
void install_current_thread(KThread* thread, std::shared_ptr<KThread> strong);
void clear_current_thread();

// The host-thread registry.
struct HostThreadSlot {
    std::string name;
    uint64_t thread_id = 0; // 0: free slot
    GuestContext* context = nullptr;
    uint64_t guest_id = 0;
};
int register_host_thread(const char* name, GuestContext* context, uint64_t guest_id);
void unregister_host_thread();
std::vector<HostThreadSlot> list_host_threads();
// A registered thread's guest id and guest context, for reports made inside a crash: the
// registry is only tried and nothing is allocated. False when it is busy or the thread is not
// registered.
bool find_host_thread(uint64_t thread_id, uint64_t* guest_id, GuestContext** context);
// Every runtime thread names itself first: at most 63 characters for logs and reports, the
// first 15 bytes for the system.
void set_current_thread_name(const char* name);

// Thread SVCs.
void svc_create_thread(GuestContext* ctx);
void svc_start_thread(GuestContext* ctx);
void svc_exit_thread(GuestContext* ctx);
void svc_get_thread_priority(GuestContext* ctx);
void svc_set_thread_priority(GuestContext* ctx);
void svc_get_thread_core_mask(GuestContext* ctx);
void svc_set_thread_core_mask(GuestContext* ctx);
void svc_get_thread_id(GuestContext* ctx);
void svc_get_current_processor_number(GuestContext* ctx);

} // namespace zelk::kernel
