#pragma once
// Applet storages: a shared byte buffer behind IStorage, read and written through the
// IStorageAccessor that "Open" returns.
#include "ipc/service.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk::services {

inline constexpr uint32_t kAmResultOutOfBounds = 0x1A80;

struct AmBuffer {
    std::mutex mutex;
    std::vector<uint8_t> bytes;
};

class AmStorage final : public ipc::Service {
  public:
    explicit AmStorage(std::shared_ptr<AmBuffer> buffer_);
    std::shared_ptr<AmBuffer> buffer;
};

std::shared_ptr<AmBuffer> make_am_buffer(std::vector<uint8_t> bytes);
// A new storage over the buffer; "Open" (0) gives make_accessor on it.
ipc::ServicePtr make_am_storage(std::shared_ptr<AmBuffer> buffer);
// IStorageAccessor: "GetSize" (0, u64), "Write" (10, u64 offset, input buffer 0) and "Read"
// (11, u64 offset, output buffer 0); ranges past the end answer 0x1A80.
ipc::ServicePtr make_accessor(std::shared_ptr<AmBuffer> buffer);

} // namespace zelk::services
