#pragma once
// Kernel objects the guest names by handle. Only the memory objects live here so far; threads,
// events and sessions join the family with their own files.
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
    kTypeProcess = 6,
    kTypePort = 7,
};

class KObject {
public:
    virtual ~KObject() = default;
    virtual uint32_t type() const = 0;
    virtual bool is_signaled() const { return false; }
    virtual void on_wait_satisfied() {}
    virtual const void* wait_key() const { return this; }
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
