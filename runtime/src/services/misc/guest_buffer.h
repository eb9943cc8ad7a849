#pragma once
// Guest buffers of requests, read and written only where the guest has memory mapped: the
// addresses come from the guest and may point anywhere.
#include "ipc/service.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk::services {

// The file services' answer to a buffer the host cannot touch.
inline constexpr uint32_t kGuestBufferUnmapped = 0xE601;

// Whether the first size bytes at address lie in mapped guest memory (true for none).
bool guest_bytes_mapped(uint64_t address, uint64_t size);

// The normalised file path of input buffer n (ipc::Request::read_path), read only when the
// bytes it may take lie in mapped guest memory; false with the file services' result code.
bool read_guest_path(const ipc::Request& request, size_t n, std::string& path, uint32_t& result);

// Lets the host write into the first size bytes at address: the range is checked first, then
// committed and announced as a host write, so armed pages of the write watch and lazy heap
// pages never fault under the host. kGuestBufferUnmapped when it is not mapped, else what
// write(dst) answers.
template <typename WriteFn> uint32_t host_write_into_guest(uint64_t address, uint64_t size, WriteFn&& write);

// Copies size bytes (at most the buffer's size) into the buffer at byte `at`; false when the
// buffer is absent, too small for `at`, or not mapped.
bool write_guest_buffer(const ipc::IpcBuffer& buffer, const void* data, size_t size, size_t at = 0);
// Fills the whole buffer with a byte value.
bool fill_guest_buffer(const ipc::IpcBuffer& buffer, uint8_t value);
// Copies exactly size bytes from the buffer; false when it is shorter or not mapped.
bool read_guest_buffer(const ipc::IpcBuffer& buffer, void* data, size_t size);

} // namespace zelk::services

#include "guest/host_writes.h"

namespace zelk::services {

template <typename WriteFn> uint32_t host_write_into_guest(uint64_t address, uint64_t size, WriteFn&& write) {
    if (size == 0) return write(nullptr);
    if (!guest_bytes_mapped(address, size)) return kGuestBufferUnmapped;
    mem::HostWriteScope scope(address, size, /*commit=*/true);
    return write(reinterpret_cast<void*>(address));
}

} // namespace zelk::services
