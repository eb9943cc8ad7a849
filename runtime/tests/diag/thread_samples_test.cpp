// Threads parked in known functions are stopped and walked: their frames must name those
// functions (symbols of this very binary), their guest registers must be what their contexts
// hold, and a thread that is gone must say so.
#include "diag/thread_samples.h"

#include "diag/host_symbols.h"
#include "kernel/kthread.h"
#include "platform/thread_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace zelk;

namespace {

// Starts threads that stay in known functions, samples every registered thread but the caller, and
// checks the samples and the text made from them. The mutex, condition variable and two flags hold
// the threads in place until the checks are done; they are not reset, so the parked and spinning
// bodies serve one test only. Other tests sample a thread that has already ended, or fill in
// samples by hand to reach states that are hard to bring about with live threads.
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_release = false;
std::atomic<bool> g_spin_stop{false};

extern "C" __attribute__((noinline)) void parked_in_a_known_wait() {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_cv.wait(lock, [] { return g_release; });
    // Leaves work after the wait, so the wait is not the function's last act and its frame stays
    // on the stack while the thread is parked.
    asm volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) void spinning_in_a_known_loop() {
    while (!g_spin_stop.load(std::memory_order_relaxed))
        asm volatile("" ::: "memory");
}

// Stands for a lifted guest function: the host symbol's name is its guest address.
extern "C" __attribute__((noinline)) uint64_t f_7100004000(uint64_t x) {
    // Nothing calls this; the listing test only takes its address as a frame.
    return x * 3 + 1;
}

// A registered thread together with the guest context it publishes. The thread works through a
// pointer to this object, so the object must stay in place and outlive it, and the test must join
// `thread` before the object goes, since destroying a joinable std::thread ends the process.
struct Registered {
    alignas(16) unsigned char context[0x370] = {};
    std::atomic<uint64_t> tid{0};
    std::thread thread;
    Registered(const char* name, bool with_context, void (*body)(), bool unregister = true) {
        // The context is viewed as an array of 64-bit registers, so x[29], x[30] and x[31] lie at
        // byte offsets 232, 240 and 248.
        uint64_t* x = reinterpret_cast<uint64_t*>(context);
        x[29] = 0x7100100f00; // fp
        x[30] = 0x7100004123; // lr
        x[31] = 0x71003ff000; // sp sits right after x30
        // The parameters are captured by value because the constructor returns while the body is
        // still running.
        thread = std::thread([=, this] {
            kernel::set_current_thread_name(name);
            kernel::register_host_thread(
                name, with_context ? reinterpret_cast<GuestContext*>(context) : nullptr, 77);
            // Stored after registration: the constructor spins until this is non-zero, so once it
            // returns the thread can be found by the sampler.
            tid = platform::current_thread_id();
            body();
            if (unregister) kernel::unregister_host_thread();
        });
        while (!tid)
            std::this_thread::yield();
    }
};

// The result points into the vector passed in, so it is valid only while that vector lives
// unchanged.
const diag::ThreadSample* find(const std::vector<diag::ThreadSample>& all, uint64_t tid) {
    for (const auto& s : all)
        if (s.tid == tid) return &s;
    return nullptr;
}

// Looks at every captured frame, not just the innermost, because a parked thread's top frames
// belong to the library's wait and not to the function that called it.
bool frames_name(const diag::ThreadSample& s, const char* symbol) {
    for (uint64_t i = 0; i < s.host_frame_count; ++i)
        if (describe_host_address(s.frames[i]).find(symbol) != std::string::npos) return true;
    return false;
}

} // namespace

TEST(ThreadSamples, ParkedAndSpinningThreadsAreCaughtWhereTheyAre) {
    load_host_symbols();
    // The caller registers itself so that its absence from the samples below shows it was skipped,
    // not that it was unknown.
    kernel::register_host_thread("sampler", nullptr, 0);
    Registered parked("parked", true, parked_in_a_known_wait);
    Registered spinner("spinner", false, spinning_in_a_known_loop);
    // The parked thread must be inside its wait before it is sampled.
    for (;;) {
        // Being registered does not mean the thread has reached its wait, so samples are taken
        // until one shows it there. This vector dies with each round, which is why a fresh one is
        // taken after the loop.
        std::vector<diag::ThreadSample> all = diag::sample_threads();
        const diag::ThreadSample* p = find(all, parked.tid);
        ASSERT_NE(p, nullptr);
        if (frames_name(*p, "parked_in_a_known_wait")) break;
        std::this_thread::yield();
    }
    std::vector<diag::ThreadSample> all = diag::sample_threads();
    EXPECT_EQ(find(all, platform::current_thread_id()), nullptr) << "the caller is left out";
    const diag::ThreadSample* p = find(all, parked.tid);
    const diag::ThreadSample* s = find(all, spinner.tid);
    ASSERT_TRUE(p && s);
    // State 2 is a thread that was stopped and read; the tests below show 0 for one that could not
    // be suspended and 1 for one whose context could not be read.
    EXPECT_EQ(p->state, 2);
    EXPECT_EQ(p->name, "parked");
    EXPECT_EQ(p->guest_tid, 77u);
    ASSERT_TRUE(p->has_guest_registers);
    EXPECT_EQ(p->guest_fp, 0x7100100f00u);
    EXPECT_EQ(p->guest_lr, 0x7100004123u);
    EXPECT_EQ(p->guest_sp, 0x71003ff000u);
    EXPECT_TRUE(frames_name(*p, "parked_in_a_known_wait"));
    EXPECT_EQ(s->state, 2);
    EXPECT_FALSE(s->has_guest_registers);
    EXPECT_TRUE(frames_name(*s, "spinning_in_a_known_loop"));
    EXPECT_LE(s->host_frame_count, diag::kThreadSampleFrames);

    std::string text = diag::describe_threads(all);
    EXPECT_NE(text.find("thread parked tid=" + std::to_string(parked.tid) + " guest_tid=77\n  cpu: user "),
              std::string::npos)
        << text;
    // Guest registers print as 16 hex digits with leading zeros: 0x7100004123 becomes
    // 0000007100004123.
    EXPECT_NE(text.find("  guest: lr=0000007100004123 sp=00000071003ff000 fp=0000007100100f00\n"),
              std::string::npos);
    EXPECT_NE(text.find("thread spinner tid=" + std::to_string(spinner.tid)), std::string::npos);
    EXPECT_NE(text.find("  guest: (no guest context)\n"), std::string::npos);
    EXPECT_NE(text.find("  #0 "), std::string::npos);

    g_spin_stop = true;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_release = true;
    }
    g_cv.notify_all();
    parked.thread.join();
    spinner.thread.join();
}

TEST(ThreadSamples, AThreadThatIsGoneCannotBeSuspended) {
    // The empty body ends at once and the thread skips unregistering, so its entry stays in the
    // registry with the id of a finished thread.
    Registered gone(
        "gone", false, [] {}, /*unregister=*/false);
    // Joining first makes sure the thread has ended before it is sampled.
    gone.thread.join();
    std::vector<diag::ThreadSample> all = diag::sample_threads();
    const diag::ThreadSample* g = find(all, gone.tid);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->state, 0);
    EXPECT_NE(diag::describe_threads({*g}).find("\n  (could not suspend)\n"), std::string::npos);
}

TEST(ThreadSamples, ListingOfEachStateAndTheGuestCallStack) {
    load_host_symbols();
    diag::ThreadSample lifted;
    lifted.name = "GameMain";
    lifted.tid = 41;
    lifted.guest_tid = 9;
    lifted.state = 2;
    lifted.has_guest_registers = true;
    // One byte past the entry, so the address lies inside the function, as a return address would.
    uint64_t in_lifted = reinterpret_cast<uint64_t>(&f_7100004000) + 1;
    // Consecutive frames in the same guest function count once.
    lifted.frames[0] = in_lifted;
    lifted.frames[1] = in_lifted;
    // An ordinary host function: it is listed as frame #2 but adds nothing to the guest call
    // stack, which holds f_7100004000 alone.
    lifted.frames[2] = reinterpret_cast<uint64_t>(&parked_in_a_known_wait) + 1;
    lifted.host_frame_count = 3;
    diag::ThreadSample no_regs;
    // Long enough to pass the line limit: "thread " takes 7 of the 255 characters, which leaves
    // room for 248 of the 400 letters.
    no_regs.name = std::string(400, 'n');
    no_regs.state = 1;
    std::string text = diag::describe_threads({lifted, no_regs});
    EXPECT_NE(text.find("thread GameMain tid=41 guest_tid=9\n  cpu: user 0 ms, kernel 0 ms\n"
                        "  guest: lr=0000000000000000 sp=0000000000000000 fp=0000000000000000\n"
                        "  guest call stack: f_7100004000\n  #0 "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  #2 "), std::string::npos);
    EXPECT_NE(text.find("  (could not read thread context)\n"), std::string::npos);
    // Every line is cut at 255 characters.
    size_t start = text.find("thread nnn");
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(text.find('\n', start) - start, 255u);
}

TEST(ThreadSamples, RecentFilesFollowTheThreadListing) {
    // Expects that no source is set yet, so the listing falls back to (none).
    std::string none;
    diag::describe_recent_files(none);
    EXPECT_NE(none.find("last files opened (oldest first):\n  (none)\n"), std::string::npos) << none;
    diag::set_recent_files_source([] { return std::vector<std::string>{"[1] a open x", "[2] b open y"}; });
    std::string two;
    diag::describe_recent_files(two);
    EXPECT_NE(two.find("last files opened (oldest first):\n  [1] a open x\n  [2] b open y\n"),
              std::string::npos)
        << two;
    // Takes the source away again, so later listings in this process do not show these made-up
    // entries.
    diag::set_recent_files_source(nullptr);
}
