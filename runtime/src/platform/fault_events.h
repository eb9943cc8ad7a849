#pragma once
// Page-fault events of this process from the system's performance-event interface: for every
// soft and hard fault, the instruction that faulted and the address it touched. One event
// stream per processor, following this process's threads and every thread started later.
#include <cstdint>
#include <functional>
#include <memory>

namespace zelk::platform {

struct FaultEvent {
    uint64_t ip = 0;   // the faulting instruction
    uint64_t addr = 0; // the faulting address
    uint32_t tid = 0;
};

class FaultEvents {
  public:
    // Opens the streams; null with the system's error number in *error when refused.
    static std::unique_ptr<FaultEvents> open(int* error);
    virtual ~FaultEvents() = default;
    // Hands every event that arrived since the last drain to sink; returns the count, and adds
    // the events the system dropped (its buffers were full) to *lost.
    virtual uint64_t drain(const std::function<void(const FaultEvent&)>& sink, uint64_t* lost) = 0;
};

// Whether an instruction address lies in the kernel's half of the address space.
inline bool kernel_address(uint64_t ip) {
    return ip > 0x7FFFFFFFFFFFull;
}

} // namespace zelk::platform
