/*
 * Moves bytes between the host and request buffers whose addresses the guest chose. The copy and
 * fill functions check that the range is mapped before they touch it and report failure through
 * their return value, and the two writers hold a HostWriteScope over exactly the bytes they
 * change.
 */
#include "services/misc/guest_buffer.h"

#include "guest/host_writes.h"
#include "guest/memory_regions.h"

#include <algorithm>
#include <cstring>

namespace zelk::services {

bool guest_bytes_mapped(uint64_t address, uint64_t size) {
    return size == 0 || (address != 0 && mem::guest_range_mapped(address, size));
}

bool read_guest_path(const ipc::Request& request, size_t n, std::string& path, uint32_t& result) {
    constexpr uint64_t kPathBytes = 769; // what the path reader takes at most
    const ipc::IpcBuffer buffer = request.in_buffer(n);
    // Asks for at most 769 mapped bytes, however long the buffer claims to be: a 4096-byte buffer
    // passes when its first 769 are mapped. A null address skips the check and is left to
    // read_path to answer.
    if (buffer.address && !guest_bytes_mapped(buffer.address, std::min(buffer.size, kPathBytes))) {
        result = kGuestBufferUnmapped;
        return false;
    }
    return request.read_path(n, path, result);
}

bool write_guest_buffer(const ipc::IpcBuffer& buffer, const void* data, size_t size, size_t at) {
    if (!buffer.address || at >= buffer.size) return false;
    // Clips to the room after `at`: 16 bytes at 8 in a 20-byte buffer copy 12, and the result is
    // still true.
    const uint64_t n = std::min<uint64_t>(size, buffer.size - at);
    if (n == 0) return true;
    if (!mem::guest_range_mapped(buffer.address + at, n)) return false;
    mem::HostWriteScope open(buffer.address + at, n);
    std::memcpy(reinterpret_cast<void*>(buffer.address + at), data, size_t(n));
    return true;
}

bool fill_guest_buffer(const ipc::IpcBuffer& buffer, uint8_t value) {
    if (!buffer.address || !buffer.size || !mem::guest_range_mapped(buffer.address, buffer.size))
        return false;
    mem::HostWriteScope open(buffer.address, buffer.size);
    std::memset(reinterpret_cast<void*>(buffer.address), value, size_t(buffer.size));
    return true;
}

bool read_guest_buffer(const ipc::IpcBuffer& buffer, void* data, size_t size) {
    if (!buffer.address || buffer.size < size || !mem::guest_range_mapped(buffer.address, size)) return false;
    std::memcpy(data, reinterpret_cast<const void*>(buffer.address), size);
    return true;
}

} // namespace zelk::services
