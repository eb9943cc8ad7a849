// Lifted bodies of the demo's module functions. Each follows its C source in modules/: calls
// between modules go through the guest ABI header's velorecomp_call_indirect with X30 set, as
// recompiled calls do (the flat table inline, call_indirect for the rest), and the system tick
// comes from the guest's counter register.
#include "demo_lifted.h"
#include "demo_astc.h"
#include "demo_audio.h"
#include "demo_compute.h"
#include "demo_nvn.h"
#include "demo_nvn_bind.h"
#include "demo_nvn_cmdlist.h"
#include "demo_nvn_draw.h"
#include "demo_nvn_gpu.h"
#include "demo_nvn_recording.h"
#include "demo_nvn_resources.h"
#include "demo_pacing.h"
#include "demo_picture.h"
#include "demo_pool_buffers.h"
#include "demo_pool_import.h"
#include "demo_present.h"
#include "demo_presenter.h"
#include "demo_renderer.h"
#include "demo_replay.h"
#include "demo_residency.h"
#include "demo_shaders.h"
#include "demo_textures.h"
#include "demo_upscale.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#if DEMO_HAVE_MODULES
#include "demo_module_symbols.h"
#endif

namespace {

// Calls a guest function with up to two arguments and returns its X0.
uint64_t call_guest(GuestContext* ctx, const char* name, uint64_t a0 = 0, uint64_t a1 = 0) {
    uint64_t saved_lr = ctx->x[30];
    ctx->x[0] = a0;
    ctx->x[1] = a1;
    ctx->x[30] = ctx->current_function; // returns into the caller
    velorecomp_call_indirect(ctx, demo_symbol(name));
    ctx->x[30] = saved_lr;
    return ctx->x[0];
}

void rtld_start(GuestContext* ctx) {
    ctx->x[0] = call_guest(ctx, "nnMain");
}

// --- The kernel part of the demo: guest threads that hand work to each other ---------------

// System calls as the recompiled svc instruction makes them: arguments in X0.., result in X0.
uint32_t svc(GuestContext* ctx, uint32_t number, std::initializer_list<uint64_t> args) {
    int i = 0;
    for (uint64_t a : args)
        ctx->x[i++] = a;
    guest_svc(ctx, number);
    return static_cast<uint32_t>(ctx->x[0]);
}

constexpr uint32_t kWaiters = 0x40000000u;
constexpr uint32_t kItemsPerProducer = 2000;
constexpr uint32_t kQueueSlots = 8;

// The state the demo's threads share, in guest memory (the heap's second page).
struct DemoShared {
    uint32_t mutex;     // console-style mutex word: owner handle | waiter bit
    uint32_t not_empty; // condition-variable keys
    uint32_t not_full;
    uint32_t finished; // address-wait word: 1 once every item is consumed
    uint32_t queue[kQueueSlots];
    uint32_t head, tail, size;
    uint32_t consumed;
    uint64_t sum;
    uint32_t event_write, started_event_read;
    uint32_t exit_marker; // must stay 0: set after ExitThread
};
DemoShared* g_shared = nullptr;
uint64_t g_text = 0; // a guest page for debug text
uint64_t g_heap = 0; // the heap SetHeapSize gave the kernel part

uint64_t at(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}
std::atomic_ref<uint32_t> word(uint32_t& w) {
    return std::atomic_ref<uint32_t>(w);
}

// The thread's own handle, from its TLS page as the SDK reads it.
uint32_t self_tag(GuestContext* ctx) {
    return *reinterpret_cast<const uint32_t*>(ctx->tpidrro + 0x110);
}

void guest_lock(GuestContext* ctx, uint32_t& m) {
    uint32_t tag = self_tag(ctx);
    for (;;) {
        uint32_t cur = word(m).load();
        if ((cur & ~kWaiters) == tag) return; // handed over by ArbitrateUnlock
        if (cur == 0) {
            if (word(m).compare_exchange_strong(cur, tag)) return;
            continue;
        }
        if (!(cur & kWaiters) && !word(m).compare_exchange_strong(cur, cur | kWaiters)) continue;
        svc(ctx, 0x1A, {cur & ~kWaiters, at(&m), tag});
    }
}

void guest_unlock(GuestContext* ctx, uint32_t& m) {
    uint32_t expected = self_tag(ctx);
    if (!word(m).compare_exchange_strong(expected, 0)) svc(ctx, 0x1B, {at(&m)});
}

void guest_wait(GuestContext* ctx, uint32_t& key, uint32_t& m, int64_t timeout_ns) {
    uint32_t r = svc(ctx, 0x1C, {at(&m), at(&key), self_tag(ctx), static_cast<uint64_t>(timeout_ns)});
    if (r != 0 || (word(m).load() & ~kWaiters) != self_tag(ctx)) guest_lock(ctx, m);
}

void guest_signal(GuestContext* ctx, uint32_t& key, int32_t count) {
    svc(ctx, 0x1D, {at(&key), static_cast<uint64_t>(static_cast<int64_t>(count))});
}

// gnu_printf on Windows: the build's stdio is the C99 one, not the system library's dialect.
#if defined(__MINGW32__)
void debug_print(GuestContext* ctx, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
#else
void debug_print(GuestContext* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
#endif
void debug_print(GuestContext* ctx, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(reinterpret_cast<char*>(g_text), 1024, format, args);
    va_end(args);
    svc(ctx, 0x27, {g_text, static_cast<uint64_t>(n < 0 ? 0 : n > 1023 ? 1023 : n)});
}

// The workers enter through nnMain (the main module's one function) with a role in X0; the
// guest's own start passes X0 = 0.
constexpr uint64_t kRoleMask = 0xFFFFFF00u;
constexpr uint64_t kRoleProducer = 0xDE300100u;
constexpr uint64_t kRoleConsumer = 0xDE300200u;

// Worker entries (X0 = the argument): producers put numbered items into the bounded queue,
// consumers take them; the first producer leaves through ExitThread, the second returns.
void demo_producer(GuestContext* ctx) {
    uint32_t index = static_cast<uint32_t>(ctx->x[0] & 0xFF);
    DemoShared* q = g_shared;
    for (uint32_t i = 1; i <= kItemsPerProducer; ++i) {
        guest_lock(ctx, q->mutex);
        while (q->size == kQueueSlots)
            guest_wait(ctx, q->not_full, q->mutex, -1);
        q->queue[q->tail] = i;
        q->tail = (q->tail + 1) % kQueueSlots;
        q->size += 1;
        guest_signal(ctx, q->not_empty, 1);
        guest_unlock(ctx, q->mutex);
    }
    if (index == 0) {
        svc(ctx, 0x0A, {});
        q->exit_marker = 1; // never reached
    }
}

void demo_consumer(GuestContext* ctx) {
    uint32_t index = static_cast<uint32_t>(ctx->x[0] & 0xFF);
    DemoShared* q = g_shared;
    if (index == 0) svc(ctx, 0x11, {q->event_write}); // tells main the work has begun
    constexpr uint32_t kTotal = 2 * kItemsPerProducer;
    for (;;) {
        guest_lock(ctx, q->mutex);
        while (q->size == 0 && q->consumed < kTotal)
            guest_wait(ctx, q->not_empty, q->mutex, 20000000);
        if (q->consumed == kTotal) {
            guest_unlock(ctx, q->mutex);
            return;
        }
        q->sum += q->queue[q->head];
        q->head = (q->head + 1) % kQueueSlots;
        q->size -= 1;
        q->consumed += 1;
        bool last = q->consumed == kTotal;
        guest_signal(ctx, q->not_full, 1);
        if (last) guest_signal(ctx, q->not_empty, -1);
        guest_unlock(ctx, q->mutex);
        if (last) {
            word(q->finished).store(1);
            svc(ctx, 0x35, {at(&q->finished), 0, 0, static_cast<uint64_t>(-1)});
        }
    }
}

// The heap every part works in (check 1).
uint32_t set_up_heap(GuestContext* ctx) {
    if (svc(ctx, 0x01, {0, 0x400000}) != 0)
        return 1; // SetHeapSize: 2 MiB for the areas, 2 MiB for the presenter
    g_text = g_heap = ctx->x[1];
    return 0;
}

// Runs the kernel part; returns 0 when every check held, else the number of the first failed one.
uint32_t run_kernel_demo(GuestContext* ctx) {
    const uint64_t heap = g_heap;
    g_shared = reinterpret_cast<DemoShared*>(heap + 0x1000);
    std::memset(g_shared, 0, sizeof *g_shared);
    DemoShared* q = g_shared;
    if (svc(ctx, 0x45, {}) != 0) return 2; // CreateEvent
    q->event_write = static_cast<uint32_t>(ctx->x[1]);
    q->started_event_read = static_cast<uint32_t>(ctx->x[2]);

    // A wait that must time out, and a sleep; neither may end early.
    uint64_t t0 = guest_mrs(ctx, VELORECOMP_SYSREG_CNTPCT_EL0);
    if (svc(ctx, 0x18, {0, at(&q->started_event_read), 1, 5000000}) != 0xEA01) return 3;
    svc(ctx, 0x0B, {2000000});
    uint64_t waited = guest_mrs(ctx, VELORECOMP_SYSREG_CNTPCT_EL0) - t0;
    if (waited < 7 * 19200) return 4; // 7 ms at 19.2 MHz

    struct Worker {
        uint64_t arg;
        uint32_t handle;
    } workers[] = {
        {kRoleProducer | 0, 0}, {kRoleProducer | 1, 0}, {kRoleConsumer | 0, 0}, {kRoleConsumer | 1, 0}};
    uint64_t stack = heap + 0x100000;
    for (Worker& w : workers) {
        stack += 0x10000;
        if (svc(ctx, 0x08, {0, demo_symbol("nnMain"), w.arg, stack, 44, static_cast<uint64_t>(-2)}) != 0)
            return 5;
        w.handle = static_cast<uint32_t>(ctx->x[1]);
    }
    for (Worker& w : workers)
        if (svc(ctx, 0x09, {w.handle}) != 0) return 6;
    // Waits for the workers have no limit, as a game's: the run's own deadline bounds them.
    if (svc(ctx, 0x18, {0, at(&q->started_event_read), 1, ~0ull}) != 0) return 7;
    // Main waits for the last item on an address, with a timeout per round.
    while (word(q->finished).load() == 0) {
        uint32_t r = svc(ctx, 0x34, {at(&q->finished), 2, 0, 500000000});
        if (r != 0 && r != 0xEA01 && r != 0xFA01) return 9;
    }
    for (Worker& w : workers) {
        uint32_t* array = reinterpret_cast<uint32_t*>(g_text + 2048); // handle arrays live in guest memory
        *array = w.handle;
        if (svc(ctx, 0x18, {0, at(array), 1, ~0ull}) != 0) return 10;
        svc(ctx, 0x16, {w.handle});
    }
    uint64_t n = kItemsPerProducer;
    debug_print(ctx,
                "demo: kernel: 4 guest threads moved %u items (sum %llu) through a guest mutex and condition "
                "variable; waits and sleeps kept their time",
                q->consumed, static_cast<unsigned long long>(q->sum));
    if (q->consumed != 2 * n || q->sum != n * (n + 1)) return 11;
    if (q->exit_marker != 0) return 12;
    return 0;
}

// --- The service part: a CMIF client on the raw words of the thread's TLS message area ------

uint32_t* message_area(GuestContext* ctx) {
    return reinterpret_cast<uint32_t*>(ctx->tpidrro);
}

// An out buffer of a request (a type-B descriptor).
struct OutBuffer {
    uint64_t address, size;
};

// Writes a request of `type`: its B descriptors after the two header words, then its raw data
// at the next 16-byte boundary; the raw size counts the 16 bytes of alignment room.
// Type-A (in) descriptors come before them.
void write_request(GuestContext* ctx, uint16_t type, const std::vector<uint32_t>& data,
                   const std::vector<OutBuffer>& out = {}, const std::vector<OutBuffer>& in = {}) {
    uint32_t* m = message_area(ctx);
    std::memset(m, 0, 0x100);
    m[0] = type | static_cast<uint32_t>(in.size()) << 20 | static_cast<uint32_t>(out.size()) << 24;
    size_t pos = 2;
    std::vector<OutBuffer> descriptors(in);
    descriptors.insert(descriptors.end(), out.begin(), out.end());
    for (const OutBuffer& b : descriptors) {
        m[pos++] = static_cast<uint32_t>(b.size);
        m[pos++] = static_cast<uint32_t>(b.address);
        m[pos++] = static_cast<uint32_t>(((b.address >> 36) & 7) << 2 | ((b.size >> 32) & 15) << 24 |
                                         ((b.address >> 32) & 15) << 28);
    }
    m[1] = static_cast<uint32_t>(data.size() + 4);
    std::memcpy(m + ((pos + 3) & ~size_t(3)), data.data(), 4 * data.size());
}

std::vector<uint32_t> sfci(uint32_t command, std::initializer_list<uint32_t> payload = {}) {
    std::vector<uint32_t> d = {0x49434653, 0, command, 0};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// A domain message to `object` (kind 1 sends, kind 2 closes).
std::vector<uint32_t> to_object(uint32_t object, const std::vector<uint32_t>& cmif, uint32_t kind = 1) {
    std::vector<uint32_t> d = {kind | static_cast<uint32_t>(4 * cmif.size()) << 16, object, 0, 0};
    d.insert(d.end(), cmif.begin(), cmif.end());
    return d;
}

// Where the reply's raw data starts: after the special header, its handles and the padding.
const uint32_t* reply_data(GuestContext* ctx) {
    const uint32_t* m = message_area(ctx);
    size_t pos = 2;
    if (m[1] >> 31) {
        uint32_t special = m[2];
        pos = 3 + ((special & 1) ? 2 : 0) + ((special >> 1) & 15) + ((special >> 5) & 15);
    }
    return m + ((pos + 3) & ~size_t(3));
}

// The reply's first move handle, 0 when it has none.
uint32_t reply_move_handle(GuestContext* ctx) {
    const uint32_t* m = message_area(ctx);
    if (!(m[1] >> 31)) return 0;
    uint32_t special = m[2];
    if (((special >> 5) & 15) == 0) return 0;
    return m[3 + ((special & 1) ? 2 : 0) + ((special >> 1) & 15)];
}

struct Answer {
    uint32_t svc = 0, result = 0;
    const uint32_t* words = nullptr; // the handler's data; a domain reply's object ids follow it
    uint32_t objects = 0;            // output objects of a domain reply
};

// Sends what write_request wrote (SendSyncRequest) and reads the reply's SFCO part.
Answer send(GuestContext* ctx, uint32_t handle, bool domain) {
    Answer a;
    a.svc = svc(ctx, 0x21, {handle});
    if (a.svc != 0) return a;
    const uint32_t* d = reply_data(ctx);
    if (domain) {
        a.objects = d[0];
        d += 4;
    }
    if (d[0] != 0x4F434653) { // "SFCO"
        a.result = 0xFFFFFFFFu;
        return a;
    }
    a.result = d[2];
    a.words = d + 4;
    return a;
}

Answer call(GuestContext* ctx, uint32_t handle, uint32_t command,
            std::initializer_list<uint32_t> payload = {}, std::initializer_list<OutBuffer> out = {}) {
    write_request(ctx, 4, sfci(command, payload), out);
    return send(ctx, handle, false);
}

Answer call_object(GuestContext* ctx, uint32_t handle, uint32_t object, uint32_t command,
                   std::initializer_list<uint32_t> payload = {}) {
    write_request(ctx, 4, to_object(object, sfci(command, payload)));
    return send(ctx, handle, true);
}

// The port name sits in guest memory, as a title's string table would hold it.
uint64_t guest_string(const char* text) {
    char* at = reinterpret_cast<char*>(g_heap + 0x4000);
    std::memset(at, 0, 16);
    std::memcpy(at, text, std::min<size_t>(std::strlen(text), 15));
    return reinterpret_cast<uint64_t>(at);
}

uint32_t connect_port(GuestContext* ctx, const char* name, uint32_t& result) {
    result = svc(ctx, 0x1F, {0, guest_string(name)});
    return result == 0 ? static_cast<uint32_t>(ctx->x[1]) : 0;
}

// sm: GetServiceHandle (the name as eight bytes in the payload); the session arrives as a move handle.
uint32_t get_service(GuestContext* ctx, uint32_t sm, const char* name, uint32_t& result) {
    uint32_t words[2] = {};
    std::memcpy(words, name, std::min<size_t>(std::strlen(name), 8));
    Answer a = call(ctx, sm, 1, {words[0], words[1]});
    result = a.svc ? a.svc : a.result;
    return result == 0 ? reply_move_handle(ctx) : 0;
}

constexpr uint32_t kStubResult = 0xBCBD5;
constexpr uint32_t kNoSuchObject = 0xF601;
constexpr uint32_t kEmptyServiceName = 0xC15;

// The session with "sm:" that every part asks for its services (check 20).
uint32_t connect_service_manager(GuestContext* ctx, uint32_t& sm) {
    uint32_t r = 0;
    sm = connect_port(ctx, "sm:", r);
    return r != 0 || sm == 0 ? 20 : 0;
}

// The service part: a few ports of "sm:" (one of them a stub), a session made a domain and
// objects called in it. 0 when every check held, else the check's number.
uint32_t run_ipc_demo(GuestContext* ctx, uint32_t sm) {
    uint32_t r = 0;
    uint32_t fsp = get_service(ctx, sm, "fsp-srv", r);
    if (r != 0 || fsp == 0) return 21;
    uint32_t stub_port = get_service(ctx, sm, "hidbus", r); // a port nothing answers: a stub
    if (r != 0 || stub_port == 0) return 22;
    get_service(ctx, sm, "", r);
    if (r != kEmptyServiceName) return 23;
    Answer stub = call(ctx, stub_port, 0);
    if (stub.svc != 0 || stub.result != kStubResult) return 24;

    // Control command 0: the session becomes a domain whose object 1 is the service itself.
    write_request(ctx, 5, sfci(0));
    Answer converted = send(ctx, fsp, false);
    if (converted.svc != 0 || converted.result != 0 || converted.words[0] != 1) return 25;
    // Object 1 opens the RomFS storage: it comes back as a new object of the domain.
    Answer opened = call_object(ctx, fsp, 1, 200);
    if (opened.svc != 0 || opened.result != 0 || opened.objects != 1) return 26;
    uint32_t storage = opened.words[0];
    if (storage == 0 || storage == 1) return 27;
    Answer size = call_object(ctx, fsp, storage, 4);
    uint64_t image_size = size.words ? (size.words[0] | static_cast<uint64_t>(size.words[1]) << 32) : 0;
    if (size.svc != 0 || size.result != 0 || image_size < 0x200) return 28;
    Answer missing = call_object(ctx, fsp, 7, 4);
    if (missing.svc != 0 || missing.result != kNoSuchObject) return 29;
    // Once closed, the storage object answers like one that never was.
    write_request(ctx, 4, to_object(storage, {}, 2));
    if (send(ctx, fsp, true).svc != 0) return 30;
    Answer closed = call_object(ctx, fsp, storage, 4);
    if (closed.svc != 0 || closed.result != kNoSuchObject) return 31;
    debug_print(ctx,
                "demo: ipc: sm: gave fsp-srv and the stub hidbus (its answer 0x%x); fsp-srv as a domain: "
                "object 1 opened the RomFS storage as object %u (%llu bytes); objects 7 and closed %u "
                "refused with 0x%x",
                stub.result, storage, static_cast<unsigned long long>(image_size), storage, missing.result);
    svc(ctx, 0x16, {stub_port});
    svc(ctx, 0x16, {fsp});
    return 0;
}

// The game's files the demo reads, and the bytes each must hold: greeting.txt is the mod's.
struct ExpectedFile {
    const char* path;
    const char* bytes;
};
constexpr ExpectedFile kExpectedFiles[] = {
    {"/data/plain.txt", "A plain file of the game's own RomFS.\n"},
    {"/data/greeting.txt", "Hello from the hello-patch mod: this text replaced the game's greeting.\n"},
    {"/data/levels/level1.txt", "level 1: three rooms, one door.\n"},
};

uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The full path of a file entry in the image's tables, from its parent directory chain.
bool entry_path(const uint8_t* dirs, uint64_t dirs_size, uint32_t parent, const uint8_t* name,
                uint32_t name_size, std::string& path) {
    path = "/" + std::string(reinterpret_cast<const char*>(name), name_size);
    for (int depth = 0; parent != 0; ++depth) {
        if (depth == 64 || parent + 0x18ull > dirs_size) return false;
        const uint8_t* d = dirs + parent;
        uint32_t n = le32(d + 0x14);
        if (parent + 0x18ull + n > dirs_size) return false;
        path = "/" + std::string(reinterpret_cast<const char*>(d + 0x18), n) + path;
        parent = le32(d);
    }
    return true;
}

// The files part: a plain fsp-srv session, command 200, the IStorage read whole in pieces and
// the files found through its own tables.
uint32_t run_files_demo(GuestContext* ctx, uint32_t sm) {
    uint32_t r = 0;
    uint32_t fsp = get_service(ctx, sm, "fsp-srv", r);
    if (r != 0 || fsp == 0) return 40;
    Answer opened = call(ctx, fsp, 200);
    uint32_t storage = reply_move_handle(ctx);
    if (opened.svc != 0 || opened.result != 0 || storage == 0) return 41;
    Answer size = call(ctx, storage, 4);
    if (size.svc != 0 || size.result != 0) return 42;
    uint64_t image_size = size.words[0] | static_cast<uint64_t>(size.words[1]) << 32;
    constexpr uint64_t kImageRoom = 0x80000;
    if (image_size < 0x200 || image_size > kImageRoom) return 43;
    auto* image = reinterpret_cast<uint8_t*>(g_heap + 0x20000);
    std::memset(image, 0xA5, image_size);
    constexpr uint64_t kPiece = 0x300; // odd-sized pieces: every read starts mid-table or mid-file
    int reads = 0;
    for (uint64_t at = 0; at < image_size; at += kPiece, ++reads) {
        uint64_t n = std::min(kPiece, image_size - at);
        Answer read =
            call(ctx, storage, 0,
                 {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), static_cast<uint32_t>(n), 0},
                 {{reinterpret_cast<uint64_t>(image + at), n}});
        if (read.svc != 0 || read.result != 0) return 44;
    }
    svc(ctx, 0x16, {storage});
    svc(ctx, 0x16, {fsp});

    // The header: its size, then offset and size of each table, then where file data starts.
    if (le64(image) != 0x50) return 45;
    uint64_t dir_meta = le64(image + 0x18), dir_meta_size = le64(image + 0x20);
    uint64_t file_meta = le64(image + 0x38), file_meta_size = le64(image + 0x40), data = le64(image + 0x48);
    if (dir_meta + dir_meta_size > image_size || file_meta + file_meta_size > image_size || data > image_size)
        return 46;
    const uint8_t* files = image + file_meta;
    size_t matched = 0, file_count = 0;
    for (uint64_t off = 0; off + 0x20 <= file_meta_size; ++file_count) {
        const uint8_t* f = files + off;
        uint64_t at = data + le64(f + 0x08), n = le64(f + 0x10);
        uint32_t name_size = le32(f + 0x1C);
        if (off + 0x20 + name_size > file_meta_size || at + n > image_size) return 47;
        std::string path;
        if (!entry_path(image + dir_meta, dir_meta_size, le32(f), f + 0x20, name_size, path)) return 48;
        for (const ExpectedFile& e : kExpectedFiles) {
            if (path != e.path) continue;
            if (n != std::strlen(e.bytes) || std::memcmp(image + at, e.bytes, n) != 0) {
                debug_print(ctx, "demo: files: %s holds other bytes than expected (%llu bytes)", e.path,
                            static_cast<unsigned long long>(n));
                return 49;
            }
            ++matched;
        }
        off += 0x20 + ((name_size + 3ull) & ~3ull);
    }
    debug_print(
        ctx,
        "demo: files: read the %llu-byte RomFS image through fsp-srv command 200 in %d IStorage reads; "
        "%zu files, of them %s and %s from the game and %s from the mod matched",
        static_cast<unsigned long long>(image_size), reads, file_count, kExpectedFiles[0].path,
        kExpectedFiles[2].path, kExpectedFiles[1].path);
    return matched == std::size(kExpectedFiles) ? 0 : 50;
}

// --- The system part: the set-up a title makes through the applet, account, time and settings
// services before its first frame --------------------------------------------------------------

// The reply's first copy handle, 0 when it has none (events arrive as copies).
uint32_t reply_copy_handle(GuestContext* ctx) {
    const uint32_t* m = message_area(ctx);
    if (!(m[1] >> 31)) return 0;
    uint32_t special = m[2];
    if (((special >> 1) & 15) == 0) return 0;
    return m[3 + ((special & 1) ? 2 : 0)];
}

// Opens an object whose command returns a new session (a move handle); 0 on any failure.
uint32_t open_object(GuestContext* ctx, uint32_t handle, uint32_t command) {
    Answer a = call(ctx, handle, command);
    return a.svc == 0 && a.result == 0 ? reply_move_handle(ctx) : 0;
}

// The console's language codes, by language index.
constexpr const char* kLanguageCodes[] = {"ja",    "en-US", "fr",     "de",      "it",      "es",
                                          "zh-CN", "ko",    "nl",     "pt",      "ru",      "zh-TW",
                                          "en-GB", "fr-CA", "es-419", "zh-Hans", "zh-Hant", "pt-BR"};

// The code a u64 language value spells (bytes little-endian, zero-padded), or "" when it spells
// no known language.
std::string language_code_text(uint64_t value) {
    std::string text;
    for (int i = 0; i < 8 && ((value >> (8 * i)) & 0xFF); ++i)
        text += static_cast<char>((value >> (8 * i)) & 0xFF);
    if (text.size() < 8 && (value >> (8 * text.size())) != 0) return ""; // bytes after the terminator
    for (const char* code : kLanguageCodes)
        if (text == code) return text;
    return "";
}

uint64_t words64(const uint32_t* w) {
    return w[0] | static_cast<uint64_t>(w[1]) << 32;
}

// WaitSynchronization on one handle with `timeout_ns`; the result word.
uint32_t wait_one(GuestContext* ctx, uint32_t handle, int64_t timeout_ns) {
    uint32_t* array = reinterpret_cast<uint32_t*>(g_text + 2048);
    *array = handle;
    return svc(ctx, 0x18, {0, at(array), 1, static_cast<uint64_t>(timeout_ns)});
}

constexpr uint32_t kAppletNoMessages = 0x680;
constexpr uint32_t kFocusStateChanged = 15; // the message queued at start-up
constexpr uint32_t kWaitTimedOut = 0xEA01;
constexpr int64_t kYear2020 = 1577836800;
constexpr int64_t kYear2100 = 4102444800;

uint32_t run_system_demo(GuestContext* ctx, uint32_t sm) {
    uint32_t r = 0;
    std::vector<uint32_t> handles; // closed at the end, whatever the outcome
    auto keep = [&](uint32_t h) {
        if (h) handles.push_back(h);
        return h;
    };
    auto check = [&]() -> uint32_t {
        // The applet: the proxy, its common state getter and the start-up message.
        uint32_t oe = keep(get_service(ctx, sm, "appletOE", r));
        if (r != 0 || oe == 0) return 60;
        uint32_t proxy = keep(open_object(ctx, oe, 0)); // OpenApplicationProxy
        if (proxy == 0) return 61;
        uint32_t state = keep(open_object(ctx, proxy, 0)); // GetCommonStateGetter
        if (state == 0) return 62;
        Answer got_event = call(ctx, state, 0); // GetEventHandle
        uint32_t event = keep(reply_copy_handle(ctx));
        if (got_event.svc != 0 || got_event.result != 0 || event == 0) return 63;
        if (wait_one(ctx, event, 0) != 0) return 64; // a message waits from start-up
        Answer message = call(ctx, state, 1);        // ReceiveMessage
        if (message.svc != 0 || message.result != 0) return 65;
        uint32_t first_message = message.words[0]; // the reply words are gone after the next call
        if (first_message != kFocusStateChanged) return 65;
        Answer empty = call(ctx, state, 1);
        if (empty.svc != 0 || empty.result != kAppletNoMessages) return 66;
        if (wait_one(ctx, event, 0) != kWaitTimedOut) return 67; // the drained queue cleared its event
        Answer mode = call(ctx, state, 5);                       // GetOperationMode
        if (mode.svc != 0 || mode.result != 0 || (mode.words[0] & 0xFF) > 1) return 68;
        bool docked = (mode.words[0] & 0xFF) != 0;
        uint32_t functions = keep(open_object(ctx, proxy, 20)); // GetApplicationFunctions
        if (functions == 0) return 69;
        Answer desired = call(ctx, functions, 21); // GetDesiredLanguage
        if (desired.svc != 0 || desired.result != 0) return 70;
        std::string desired_code = language_code_text(words64(desired.words));
        if (desired_code.empty()) return 71;

        // The account: the user the title's settings name.
        uint32_t acc = keep(get_service(ctx, sm, "acc:u0", r));
        if (r != 0 || acc == 0) return 72;
        Answer user = call(ctx, acc, 4); // GetLastOpenedUser
        if (user.svc != 0 || user.result != 0) return 73;
        uint64_t uid_high = words64(user.words), uid_low = words64(user.words + 2);
        if (uid_high == 0 && uid_low == 0) return 74;

        // Time: the user clock reads the present.
        uint32_t time = keep(get_service(ctx, sm, "time:u", r));
        if (r != 0 || time == 0) return 75;
        uint32_t clock = keep(open_object(ctx, time, 0)); // GetStandardUserSystemClock
        if (clock == 0) return 76;
        Answer now = call(ctx, clock, 0); // GetCurrentTime
        if (now.svc != 0 || now.result != 0) return 77;
        int64_t posix = static_cast<int64_t>(words64(now.words));
        if (posix < kYear2020 || posix > kYear2100) return 78;

        // Settings: the console's language code.
        uint32_t set = keep(get_service(ctx, sm, "set", r));
        if (r != 0 || set == 0) return 79;
        Answer language = call(ctx, set, 0); // GetLanguageCode
        std::string language_code = language.svc == 0 && language.result == 0
                                        ? language_code_text(words64(language.words))
                                        : std::string();
        debug_print(ctx,
                    "demo: system: appletOE gave message %u (its event set, then clear once read), operation "
                    "mode %s, desired language %s; acc:u0 last user %016llx%016llx; time:u user clock at "
                    "%lld; set language %s",
                    first_message, docked ? "docked" : "handheld", desired_code.c_str(),
                    static_cast<unsigned long long>(uid_high), static_cast<unsigned long long>(uid_low),
                    static_cast<long long>(posix), language_code.empty() ? "(none)" : language_code.c_str());
        return language_code.empty() ? 79 : 0;
    };
    uint32_t failed = check();
    for (auto it = handles.rbegin(); it != handles.rend(); ++it)
        svc(ctx, 0x16, {*it});
    return failed;
}

// The client as the audio part borrows it.
DemoReply demo_call(GuestContext* ctx, uint32_t handle, uint32_t command,
                    const std::vector<uint32_t>& payload, std::initializer_list<DemoBuffer> in,
                    std::initializer_list<DemoBuffer> out) {
    std::vector<uint32_t> d = sfci(command);
    d.insert(d.end(), payload.begin(), payload.end());
    std::vector<OutBuffer> a, b;
    for (const DemoBuffer& x : in)
        a.push_back({x.address, x.size});
    for (const DemoBuffer& x : out)
        b.push_back({x.address, x.size});
    write_request(ctx, 4, d, b, a);
    Answer answer = send(ctx, handle, false);
    return {answer.svc, answer.result, answer.words, answer.svc ? 0 : reply_copy_handle(ctx),
            answer.svc ? 0 : reply_move_handle(ctx)};
}
void demo_print(GuestContext* ctx, const char* line) {
    debug_print(ctx, "%s", line);
}

// Whether DEMO_SKIP (a comma-separated list of area names) names this area.
bool skipped_area(const char* area) {
    const char* list = std::getenv("DEMO_SKIP");
    const size_t n = std::strlen(area);
    for (const char* p = list; p && *p;) {
        const char* end = std::strchr(p, ',');
        const size_t len = end ? size_t(end - p) : std::strlen(p);
        if (len == n && std::strncmp(p, area, n) == 0) return true;
        p = end ? end + 1 : nullptr;
    }
    return false;
}

void nn_main(GuestContext* ctx) {
    if ((ctx->x[0] & kRoleMask) == kRoleProducer) return demo_producer(ctx);
    if ((ctx->x[0] & kRoleMask) == kRoleConsumer) return demo_consumer(ctx);
    if (demo_presenter_role(ctx->x[0])) return demo_presenter_main(ctx);
    // Modes for the runtime's own tests of exit codes and deadlines.
    const char* mode = std::getenv("DEMO_MODE");
    if (mode && std::strcmp(mode, "x0-1ff") == 0) {
        ctx->x[0] = 0x1FF;
        return;
    }
    if (mode && std::strcmp(mode, "spin") == 0)
        for (;;)
            svc(ctx, 0x0B, {1000000});

    const int32_t main_state = 3; // the initial value of main.c's main_state
    int32_t value = static_cast<int32_t>(call_guest(ctx, "subsdk0_value"));
    int32_t sum = static_cast<int32_t>(
        call_guest(ctx, "sdk_add", static_cast<uint32_t>(main_state), static_cast<uint32_t>(value)));
    uint32_t failed = sum == 4 ? set_up_heap(ctx) : 0x20;
    // A game's music stream beside its running renderer ("audio-stream"), or alone
    // ("audio-stream-alone"; "audio-stream-polled" waits on the buffer event 20 ms at a time;
    // "audio-stream-formats" plays 500 ms in stereo, then, once that stream is closed, 200 ms in
    // six channels), and nothing else: the sound tests record what it played.
    if (!failed && mode && std::strncmp(mode, "audio-stream", 12) == 0) {
        failed = run_kernel_demo(ctx);
        uint32_t r = 0;
        const uint32_t sm = connect_port(ctx, "sm:", r);
        const DemoServices services{demo_call, svc, get_service, demo_print, g_heap + 0x140000};
        RendererBeside renderer;
        const bool beside = std::strcmp(mode, "audio-stream") == 0;
        if (sm == 0) failed = 1;
        if (!failed && beside && open_renderer_beside(ctx, sm, services, g_heap + 0x300000, renderer) != 0)
            failed = 2;
        uint64_t played = 0;
        const bool polled = std::strcmp(mode, "audio-stream-polled") == 0;
        if (std::strcmp(mode, "audio-stream-formats") == 0) {
            uint64_t six = 0;
            if (!failed && run_tone_stream(ctx, sm, services, false, played, 2, 5) != 0) failed = 3;
            if (!failed && run_tone_stream(ctx, sm, services, false, six, 6, 2) != 0) failed = 3;
            played += six;
        } else if (!failed && run_tone_stream(ctx, sm, services, polled, played) != 0) {
            failed = 3;
        }
        if (beside && renderer.audren) close_renderer_beside(ctx, services, renderer);
        debug_print(ctx, "demo: audio-stream: %s, %llu frames played%s",
                    failed ? "failed" : "every buffer back", static_cast<unsigned long long>(played),
                    beside ? ", beside a renderer" : "");
        if (sm) svc(ctx, 0x16, {sm});
        ctx->x[0] = failed;
        return;
    }
    uint32_t sm = 0;
    if (!failed) failed = connect_service_manager(ctx, sm);
    // The pads come first: the run's [boot] press holds A from 1 s to 3 s after the start, by
    // the host's clock, and any part before them (the kernel part's threads, a window's first
    // frame) may take longer than that on a loaded machine.
    if (!failed)
        failed = run_input_demo(ctx, sm,
                                {svc, get_service, reply_data, reply_copy_handle, reply_move_handle,
                                 debug_print, g_heap + 0x1C0000});
    if (!failed) failed = run_kernel_demo(ctx);
    // A run with a window shows the demo's picture from here on, while the areas work.
    const DemoGuest guest{svc, get_service, reply_data, reply_copy_handle, reply_move_handle, debug_print, 0};
    if (!failed) start_demo_presenter(ctx, guest, g_heap + 0x200000, g_heap + 0x2E0000);
    if (!failed) failed = run_ipc_demo(ctx, sm);
    if (!failed) failed = run_files_demo(ctx, sm);
    if (!failed) failed = run_system_demo(ctx, sm);
    if (!failed)
        failed = run_jc2_mouse_demo(ctx, sm,
                                    {svc, get_service, reply_data, reply_copy_handle, reply_move_handle,
                                     debug_print, g_heap + 0x1D0000});
    if (!failed) failed = run_nvn_demo(ctx, g_heap + 0x100000);
    if (!failed) failed = run_nvn_cmdlist_demo(ctx, g_heap + 0x180000);
    if (!failed) failed = run_nvn_recording_demo(ctx, g_heap + 0x180000);
    if (!failed) failed = run_nvn_resources_demo(ctx, g_heap + 0x180000);
    if (!failed) failed = run_shaders_demo(ctx, g_heap + 0x180000);
    if (!failed) failed = run_nvn_gpu_demo(ctx, g_heap + 0x180000);
    if (!failed) failed = run_pool_import_demo(ctx, g_heap + 0x180000, g_heap + 0x1E0000);
    if (!failed) failed = run_replay_demo(ctx, g_heap + 0x180000);
    if (!failed) failed = run_nvn_bind_demo(ctx, g_heap + 0x180000);
    if (!failed) failed = run_nvn_draw_demo(ctx, g_heap + 0x180000);
    if (!failed) failed = run_upscale_demo(ctx, g_heap + 0x180000);
    if (!failed) failed = run_compute_demo(ctx, g_heap + 0x180000);
    if (!failed) failed = run_pool_buffers_demo(ctx, g_heap + 0x180000);
    if (!failed) failed = run_textures_demo(ctx, g_heap + 0x180000);
    // A build whose ASTC decoder is a stand-in (the Windows cross build) names the area in
    // DEMO_SKIP: its textures could only read as the transcoder's failure colour there.
    if (!failed && skipped_area("astc"))
        debug_print(ctx, "demo: astc: skipped (DEMO_SKIP)");
    else if (!failed)
        failed = run_astc_demo(ctx, g_heap + 0x180000);
    if (!failed)
        failed = run_play_demo(
            ctx, {svc, get_service, reply_data, reply_copy_handle, reply_move_handle, debug_print, 0},
            g_heap + 0x100000);
    if (!failed)
        failed = run_audio_demo(ctx, sm, {demo_call, svc, get_service, demo_print, g_heap + 0x140000});
    // The renderer part reuses the memory of the audio and command-list parts once they are done.
    if (!failed)
        failed = run_renderer_demo(ctx, sm, {demo_call, svc, get_service, demo_print, g_heap + 0x140000},
                                   g_heap + 0x180000);
    if (!failed) failed = run_present_demo(ctx, g_heap + 0x100000);
    if (!failed) failed = run_residency_demo(ctx, g_heap);
    if (!failed)
        failed = run_pacing_demo(ctx, sm, {demo_call, svc, get_service, demo_print, g_heap + 0x180000});
    // The photo grows the heap over the presenter's memory: the window keeps its last frame.
    stop_demo_presenter(ctx, guest);
    if (!failed)
        failed = run_picture_demo(ctx, sm, {demo_call, svc, get_service, demo_print, g_heap + 0x140000},
                                  g_heap, 0x200000);
    if (sm) svc(ctx, 0x16, {sm});
    stop_demo_presenter(ctx, guest);
    if (g_text) debug_print(ctx, failed ? "demo: check %u failed" : "demo: every check held", failed);
    ctx->x[0] = failed;
}

void sdk_add(GuestContext* ctx) {
    ctx->x[0] = static_cast<uint32_t>(static_cast<int32_t>(ctx->x[0]) + static_cast<int32_t>(ctx->x[1]));
}

void sdk_tick(GuestContext* ctx) {
    ctx->x[0] = guest_mrs(ctx, VELORECOMP_SYSREG_CNTPCT_EL0);
}

template <int N> void subsdk_value(GuestContext* ctx) {
    ctx->x[0] = N + 1; // no optional hook is linked: *subsdkN_table, the table's second entry
}

struct Body {
    const char* name;
    GuestFn fn;
};
constexpr Body kBodies[] = {
    {"rtld_start", rtld_start},
    {"nnMain", nn_main},
    {"sdk_add", sdk_add},
    {"sdk_tick", sdk_tick},
    {"subsdk0_value", subsdk_value<0>},
    {"subsdk1_value", subsdk_value<1>},
    {"subsdk2_value", subsdk_value<2>},
    {"demo_cmdmem_callback", demo_cmdmem_callback},
    {"demo_recording_callback", demo_recording_callback},
    {"game_frame_update", demo_frame_update},
};

} // namespace

GuestFn demo_lifted_body(const char* name) {
    for (const Body& b : kBodies)
        if (std::strcmp(b.name, name) == 0) return b.fn;
    return nullptr;
}

void demo_rtld_entry(GuestContext* ctx) {
    rtld_start(ctx);
}

void demo_unlifted(GuestContext* ctx) {
    guest_trap("demo: function without a lifted body", ctx->current_function);
}

uint64_t demo_symbol(const char* name) {
#if DEMO_HAVE_MODULES
    for (const DemoModuleSymbol& s : kDemoModuleSymbols)
        if (std::strcmp(s.name, name) == 0) return s.guest;
#else
    (void)name;
#endif
    return 0;
}
