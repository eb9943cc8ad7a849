#pragma once
// Kernel objects the guest names by handle: the base class, events and their shared state,
// and the memory objects. Threads (kthread.h) and sessions (the IPC layer) are the others.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zelk::kernel {

enum KObjectType : uint32_t {
    kTypeThread = 1,
    kTypeEvent = 2,
    kTypeSession = 3,
    kTypeSharedMemory = 4,
    kTypeTransferMemory = 5,
    kTypeProcess = 6, // no class: only the gauges name these two
    kTypePort = 7,
};

class KObject {
  public:
    virtual ~KObject() = default;
    virtual uint32_t type() const = 0;
    // Whether a WaitSynchronization on this object is satisfied.
    virtual bool is_signaled() const { return false; }
    virtual void on_wait_satisfied() {}
    // What waiters and wakes compare.
    virtual const void* wait_key() const { return this; }
};

// The signalled flag of an event, shared by every handle of the event and by the services
// that signal it, so one signal is seen through all of them.
struct EventState {
    std::atomic<uint8_t> signalled{0};
};

class KEvent final : public KObject {
  public:
    KEvent(std::shared_ptr<EventState> state_, bool write_end_)
        : state(std::move(state_)), write_end(write_end_ ? 1 : 0) {}
    uint32_t type() const override { return kTypeEvent; }
    bool is_signaled() const override { return state->signalled.load(std::memory_order_acquire) != 0; }
    const void* wait_key() const override { return state.get(); }

    std::shared_ptr<EventState> state;
    uint8_t write_end; // 1 on the first handle CreateEvent returns
};

// Shared memory: its bytes live at address (a guest address, so also the host's), first in
// the kernel region, then wherever the guest maps it.
class KSharedMemory final : public KObject {
  public:
    KSharedMemory(uint64_t size_, uint64_t address_, std::string name_)
        : size(size_), address(address_), name(std::move(name_)) {}
    uint32_t type() const override { return kTypeSharedMemory; }

    uint64_t size;
    uint64_t address;
    std::string name;
};

// Transfer memory: the guest's own range as it passed it; nothing is checked or mapped.
class KTransferMemory final : public KObject {
  public:
    KTransferMemory(uint64_t address_, uint64_t size_) : address(address_), size(size_) {}
    uint32_t type() const override { return kTypeTransferMemory; }

    uint64_t address;
    uint64_t size;
};

} // namespace zelk::kernel
