#pragma once
// Guest buffers of requests, read and written only where the guest has memory mapped: the
// addresses come from the guest and may point anywhere.
#include "ipc/service.h"

#include <cstddef>
#include <cstdint>

namespace zelk::services {

// Copies size bytes (at most the buffer's size) into the buffer at byte `at`; false when the
// buffer is absent, too small for `at`, or not mapped.
bool write_guest_buffer(const ipc::IpcBuffer& buffer, const void* data, size_t size, size_t at = 0);
// Fills the whole buffer with a byte value.
bool fill_guest_buffer(const ipc::IpcBuffer& buffer, uint8_t value);
// Copies exactly size bytes from the buffer; false when it is shorter or not mapped.
bool read_guest_buffer(const ipc::IpcBuffer& buffer, void* data, size_t size);

} // namespace zelk::services
