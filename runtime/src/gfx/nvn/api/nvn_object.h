#pragma once
// The NVN object model: the 16-byte NvnHandle header written at the start of every NVN struct
// the runtime initialises in guest memory, the counted host objects behind it (Obj and Ref),
// the byte spin lock, and the entry-point convention (arguments from the guest context, the
// per-thread command-memory callback request run at the end of every entry point).
#include <velorecomp/ctx>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

namespace zelk::nvn {

inline constexpr uint32_t kNvnTag = 0x4E585433u; // "3TXN" in memory

// Type codes of the host objects, as the header carries them.
enum ObjType : uint32_t {
    kTypeDlss = 0,
    kTypeDevice = 1,
    kTypeQueue = 2,
    kTypeCommandBuffer = 3,
    kTypeMemoryPool = 4,
    kTypeTexture = 5,
    kTypeProgram = 6,
    kTypeSync = 7,
    kTypeEvent = 8,
    kTypeWindow = 9,
    kTypeTexturePool = 10,
    kTypeSamplerPool = 11,
    kTypeCmdList = 12,
};

// Base of every host object: counted, born with one reference (owned by the header it is
// attached to, or by the Ref that received it). Subclasses add no virtual operation.
class Obj {
  public:
    explicit Obj(uint32_t type) : type_code(type) {}
    virtual ~Obj() = default;
    Obj(const Obj&) = delete;
    Obj& operator=(const Obj&) = delete;

    const uint32_t type_code;
    std::atomic<uint32_t> refs{1};
};

inline void add_ref(Obj* o) {
    if (o) o->refs.fetch_add(1, std::memory_order_relaxed);
}
// Drops one reference; the last one destroys the object.
inline void release_obj(Obj* o) {
    if (o && o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

// A counted reference to an object of class T (or null).
template <class T> class Ref {
  public:
    Ref() = default;
    // Takes over a reference the caller already owns (a new object's first one).
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own.
    static Ref share(T* p) {
        add_ref(p);
        return adopt(p);
    }
    Ref(const Ref& o) : p_(o.p_) { add_ref(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(const Ref& o) {
        Ref(o).swap(*this);
        return *this;
    }
    Ref& operator=(Ref&& o) noexcept {
        Ref(std::move(o)).swap(*this);
        return *this;
    }
    ~Ref() { release_obj(p_); }

    void reset() { release_obj(std::exchange(p_, nullptr)); }
    void swap(Ref& o) noexcept { std::swap(p_, o.p_); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

// The destination takes the source's object and reference; its previous object is released.
template <class T> void assign_ref(Ref<T>& destination, Ref<T>&& source) {
    destination = std::move(source);
}

// The header at the start of the game's struct (guest memory lies at its own addresses).
struct NvnHandle {
    uint64_t object; // host address of the Obj
    uint32_t tag;
    uint32_t type;
};
static_assert(sizeof(NvnHandle) == 16, "the header is 16 bytes");

inline NvnHandle* handle_at(uint64_t address) {
    return reinterpret_cast<NvnHandle*>(address);
}

// Binds a new object to a struct, taking over its reference; an object the header already
// held is released after the new one is in place.
void attach_obj(uint64_t handle, Obj* object);
// Zeroes the header and releases the object it held (only zeroes an untagged header).
void detach_obj(uint64_t handle);

// The object of type code T::kType named by the struct at address, or null for a null
// pointer, a missing tag, another type or a null object pointer. No reference is added.
template <class T> T* handle_obj(uint64_t address) {
    if (!address) return nullptr;
    const NvnHandle* h = handle_at(address);
    if (h->tag != kNvnTag || h->type != T::kType || !h->object) return nullptr;
    return reinterpret_cast<T*>(h->object);
}

// The object of a struct tagged with the given type code, or null (no reference added).
inline Obj* handle_obj_of_type(uint64_t address, uint32_t type) {
    if (!address) return nullptr;
    const NvnHandle* h = handle_at(address);
    if (h->tag != kNvnTag || h->type != type || !h->object) return nullptr;
    return reinterpret_cast<Obj*>(h->object);
}

// A one-byte lock: 64 pause spins, then a yield of the processor on every later try.
void spin_lock(std::atomic<uint8_t>& lock);
inline void spin_unlock(std::atomic<uint8_t>& lock) {
    lock.store(0, std::memory_order_release);
}
class SpinGuard {
  public:
    explicit SpinGuard(std::atomic<uint8_t>& lock) : lock_(lock) { spin_lock(lock_); }
    ~SpinGuard() { spin_unlock(lock_); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

  private:
    std::atomic<uint8_t>& lock_;
};

// --- Entry-point convention -------------------------------------------------------------
// Integer-class arguments come from X0..X7, float ones from V0..V7, later ones from the stack.
inline uint64_t arg_x(const GuestContext* c, int i) {
    return i < 8 ? c->x[i] : *reinterpret_cast<const uint64_t*>(c->sp + 8ull * (i - 8));
}
inline uint32_t arg_i(const GuestContext* c, int i) {
    return static_cast<uint32_t>(arg_x(c, i));
}
inline float arg_f(const GuestContext* c, int i) {
    uint32_t bits = i < 8 ? static_cast<uint32_t>(c->v[i].lo) : static_cast<uint32_t>(arg_x(c, i));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
inline void ret_x(GuestContext* c, uint64_t v) {
    c->x[0] = v;
}
inline void ret_u32(GuestContext* c, uint32_t v) {
    c->x[0] = v;
}
inline void ret_bool(GuestContext* c, bool v) {
    c->x[0] = v ? 1 : 0;
}
inline void ret_f(GuestContext* c, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    c->v[0].lo = (c->v[0].lo & ~0xFFFFFFFFull) | bits;
}

// The per-thread command-memory request a command buffer makes when its memory runs out
// inside an entry point; the end of that entry point consumes it.
struct PendingRequest {
    Obj* buffer = nullptr; // holds a reference while set
    bool pending_command = false;
    bool pending_control = false;
    uint64_t pending_command_min = 0;
    uint64_t pending_control_min = 0;
};

// What run_memory_callbacks needs of a command buffer; the command-buffer side installs it.
struct MemoryCallbackOps {
    // Under the buffer's lock: whether it has a callback and a deficit of kind (0 command,
    // 1 control); fills the callback address, its data and the game's struct address.
    bool (*prepare)(Obj* buffer, int kind, uint64_t* callback, uint64_t* data, uint64_t* guest_struct);
    // Under the lock again: charges the deficit when the game added enough memory, else
    // falls back to host memory.
    void (*settle)(Obj* buffer, int kind, uint64_t minimum);
    // Before the call: the first-per-family log line (caller: the guest return address of the
    // entry point that ran out); may be null.
    void (*note)(Obj* buffer, int kind, uint64_t callback, uint64_t minimum, uint64_t caller);
};
void set_memory_callback_ops(const MemoryCallbackOps* ops);

PendingRequest& pending_request();
bool& callback_due();
// A command buffer asks for its game's callback at the end of the current entry point. At
// most one buffer per thread: a request from another buffer while one is pending is refused.
bool request_memory_callback(Obj* buffer, int kind, uint64_t minimum);
// Runs the game's command-memory callbacks of the pending request (guest calls through
// call_indirect with bit 0 of the guest-call state word set).
void run_memory_callbacks(GuestContext* ctx);
inline constexpr uint32_t kInMemoryCallback = 1u;
bool in_memory_callback();

// The end of every registered entry point.
inline void end_of_call(GuestContext* ctx) {
    if (callback_due()) [[unlikely]]
        run_memory_callbacks(ctx);
}

// Wraps an entry-point body with the end-of-call check.
template <void (*Body)(GuestContext*)> void entry(GuestContext* ctx) {
    Body(ctx);
    end_of_call(ctx);
}

} // namespace zelk::nvn
