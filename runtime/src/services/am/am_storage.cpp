/*
 * Serves a byte buffer to the guest through a storage and its accessors. Each "Open" makes an
 * accessor on the same AmBuffer, so what one accessor writes the others read. The accessor
 * commands hold the buffer's mutex while they touch the bytes, and none of them changes its size.
 */
#include "services/am/am_storage.h"

#include "services/misc/guest_buffer.h"

#include <algorithm>
#include <vector>

namespace zelk::services {

namespace {

void setup_accessor(ipc::Service& s, const std::shared_ptr<AmBuffer>& buffer) {
    s.add(0, "GetSize", [buffer](ipc::Request&, ipc::Response& out) {
        std::lock_guard<std::mutex> lock(buffer->mutex);
        out.push_u64(buffer->bytes.size());
        return 0u;
    });
    s.add(10, "Write", [buffer](ipc::Request& in, ipc::Response&) {
        const uint64_t offset = in.read<uint64_t>(0);
        const ipc::IpcBuffer from = in.in_buffer(0);
        std::lock_guard<std::mutex> lock(buffer->mutex);
        // Testing the offset first keeps the subtraction from wrapping. In a 16-byte buffer,
        // offset 12 takes 4 bytes but not 5, and a write that doesn't fit is refused whole.
        if (offset > buffer->bytes.size() || from.size > buffer->bytes.size() - offset)
            return kAmResultOutOfBounds;
        // Guest data goes into a temporary first, so a failed read leaves the stored bytes
        // unchanged.
        std::vector<uint8_t> data(from.size);
        if (!data.empty() && !read_guest_buffer(from, data.data(), data.size())) return kAmResultOutOfBounds;
        std::copy(data.begin(), data.end(), buffer->bytes.begin() + long(offset));
        return 0u;
    });
    s.add(11, "Read", [buffer](ipc::Request& in, ipc::Response&) {
        const uint64_t offset = in.read<uint64_t>(0);
        const ipc::IpcBuffer to = in.out_buffer(0);
        std::lock_guard<std::mutex> lock(buffer->mutex);
        if (offset > buffer->bytes.size()) return kAmResultOutOfBounds;
        // Unlike Write, a read that runs past the end is cut short: offset 0x80 of 0x88 bytes with
        // a 32-byte buffer copies 8. An offset equal to the size copies nothing and succeeds.
        const uint64_t n = std::min<uint64_t>(to.size, buffer->bytes.size() - offset);
        if (n && !write_guest_buffer(to, buffer->bytes.data() + offset, size_t(n)))
            return kAmResultOutOfBounds;
        return 0u;
    });
}

} // namespace

AmStorage::AmStorage(std::shared_ptr<AmBuffer> buffer_)
    : Service("nn::am::service::IStorage"), buffer(std::move(buffer_)) {
    add(0, "Open", [this](ipc::Request&, ipc::Response& out) {
        // The accessor shares the buffer, so it outlives this storage if the guest closes it first.
        out.push_object(make_accessor(buffer));
        return 0u;
    });
}

std::shared_ptr<AmBuffer> make_am_buffer(std::vector<uint8_t> bytes) {
    // Built in place because the mutex makes AmBuffer neither copyable nor movable.
    auto b = std::make_shared<AmBuffer>();
    b->bytes = std::move(bytes);
    return b;
}

ipc::ServicePtr make_am_storage(std::shared_ptr<AmBuffer> buffer) {
    return std::make_shared<AmStorage>(std::move(buffer));
}

ipc::ServicePtr make_accessor(std::shared_ptr<AmBuffer> buffer) {
    return ipc::make_service("nn::am::service::IStorageAccessor",
                             [buffer](ipc::Service& s) { setup_accessor(s, buffer); });
}

} // namespace zelk::services
