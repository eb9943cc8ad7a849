// The vi command tables, the binder transactions and the nn::vi replacements.
#include "services/vi/vi_services.h"

#include "core/config.h"
#include "core/log.h"
#include "ipc/service_helpers.h"
#include "kernel/handle_table.h"
#include "services/misc/guest_buffer.h"
#include "services/vi/vi_state.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

namespace zelk::services::vi {

namespace {

using ipc::Request;
using ipc::Response;
using ipc::Service;

constexpr size_t kNativeWindowSize = 60;
constexpr size_t kParcelCap = 0x10000;

const char* const kDisplayNames[] = {"Default", "External", "Edid", "Internal", "Null"};

uint64_t raw64(const Request& r, size_t at) {
    return r.payload_size >= at + 8 ? r.read<uint64_t>(at) : 0;
}
uint32_t raw32(const Request& r, size_t at) {
    return r.payload_size >= at + 4 ? r.read<uint32_t>(at) : 0;
}

ipc::CommandHandler nothing(const char* name) {
    return [name](Request&, Response&) -> uint32_t {
        if (log_enabled(3)) log_message(LOG_DEBUG, "vi", "%s accepted, nothing done", name);
        return 0;
    };
}

ipc::CommandHandler answers_u64(uint64_t value) {
    return [value](Request&, Response& out) -> uint32_t {
        out.push_u64(value);
        return 0;
    };
}

void push_display_size32(Response& out) {
    int32_t w = 0, h = 0;
    display_size(&w, &h);
    out.push_u32(static_cast<uint32_t>(w));
    out.push_u32(static_cast<uint32_t>(h));
}

uint32_t hand_out_event(Response& out, const std::shared_ptr<kernel::EventState>& state) {
    const uint32_t h = kernel::new_event_handle(state);
    if (!h) return kResultViBad;
    out.copy_handles.push_back(h);
    return 0;
}

// Writes the parcel when the buffer holds it; a short buffer only warns. 0x272 without a slot.
uint32_t write_native_window(int32_t binder_id, const ipc::IpcBuffer& buffer) {
    if (binder_id == 0) return kResultViBad;
    if (buffer.size < kNativeWindowSize) {
        log_message(LOG_WARN, "vi", "native window buffer of 0x%llx bytes, 0x%x are needed",
                    static_cast<unsigned long long>(buffer.size), static_cast<unsigned>(kNativeWindowSize));
        return 0;
    }
    const std::vector<uint8_t> parcel = native_window_parcel(binder_id);
    write_guest_buffer(buffer, parcel.data(), parcel.size());
    return 0;
}

int name_id(const Request& r) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(r.payload_size, 64));
    return r.payload ? display_id(reinterpret_cast<const char*>(r.payload), n) : -1;
}

std::atomic<uint32_t> g_warned_codes{0};

void warn_code_once(uint32_t code, const char* text) {
    const uint32_t bit = 1u << (code % 32);
    if (!(g_warned_codes.fetch_or(bit) & bit))
        log_message(LOG_WARN, "vi", "binder transaction %u %s", code, text);
}

struct Binder {
    std::vector<int32_t> words;
    int32_t status = 0;
};

// The query table: which "what" values answer, and with what.
int32_t query_value(const LayerSlot& slot, uint32_t what, int32_t* status) {
    *status = 0;
    switch (what) {
    case 0:
    case 6:
        return slot.width;
    case 1:
    case 7:
        return slot.height;
    case 2:
    case 3:
        return 1;
    case 9:
    case 10:
    case 11:
        return 0;
    case 12:
        return slot.buffer_count;
    default:
        *status = -22;
        return 0;
    }
}

uint32_t transact_parcel(Request& req, Response&) {
    const int32_t binder_id = req.payload_size >= 4 ? req.read<int32_t>(0) : 0;
    const uint32_t code = req.payload_size >= 8 ? req.read<uint32_t>(4) : 0;
    const ipc::IpcBuffer in = req.in_buffer(0), out = req.out_buffer(0);
    if (in.size < 16) return kResultViBad;
    std::vector<uint8_t> parcel(static_cast<size_t>(std::min<uint64_t>(in.size, kParcelCap)));
    if (!read_guest_buffer(in, parcel.data(), parcel.size())) return kResultViBad;
    uint32_t result = 0;
    const std::vector<uint8_t> reply =
        binder_transact(binder_id, code, parcel.data(), parcel.size(), &result);
    if (result) return result;
    if (reply.size() > out.size)
        log_message(LOG_WARN, "vi", "binder reply of %llu bytes doesn't fit the game's %llu",
                    static_cast<unsigned long long>(reply.size()), static_cast<unsigned long long>(out.size));
    if (out.size) write_guest_buffer(out, reply.data(), std::min<size_t>(reply.size(), out.size));
    return 0;
}

uint32_t get_native_handle(Request& req, Response& out) {
    if (req.payload_size < 4) return kResultViNoSlot;
    const uint32_t id = req.read<uint32_t>(0);
    ViState& vi = ensure_vsync_state();
    std::lock_guard<std::mutex> lock(vi.mutex);
    if (id < 1 || id > static_cast<uint32_t>(kLayerSlots) || !vi.slots[id - 1].open) return kResultViNoSlot;
    return hand_out_event(out, vi.slots[id - 1].event);
}

ipc::ServicePtr app_display() {
    return ipc::make_service("nn::visrv::sf::IApplicationDisplayService", setup_app_display);
}

void add_root(Service& s, uint32_t plain, uint32_t exchange) {
    s.add(plain, "GetDisplayService", ipc::returns_object(app_display));
    s.add(exchange, "GetDisplayServiceWithProxyNameExchange", ipc::returns_object(app_display));
}

uint32_t vsync_event(Request&, Response& out) {
    const uint32_t h = start_vsync_thread();
    if (!h) return kResultViBad;
    out.copy_handles.push_back(h);
    return 0;
}

} // namespace

int display_id(const char* name, size_t size) {
    const std::string_view given(name, strnlen(name, std::min<size_t>(size, 64)));
    for (int i = 0; i < 5; ++i)
        if (given == kDisplayNames[i]) return i;
    return -1;
}

std::vector<uint8_t> native_window_parcel(int32_t binder_id) {
    std::vector<uint8_t> p(kNativeWindowSize);
    const uint32_t head[6] = {0x28, 0x10, 4, 0x38, 2, 1};
    std::memcpy(p.data(), head, sizeof head);
    const uint64_t id = static_cast<uint32_t>(binder_id);
    std::memcpy(p.data() + 24, &id, 8);
    std::memcpy(p.data() + 40, "dispdrv", 8);
    return p;
}

std::vector<uint8_t> display_info() {
    std::vector<uint8_t> d(96);
    std::memcpy(d.data(), "Default", 7);
    d[64] = 1;
    const uint64_t tail[3] = {1, 1920, 1080};
    std::memcpy(d.data() + 72, tail, sizeof tail);
    return d;
}

uint64_t indirect_layer_image_size(int64_t width, int64_t height) {
    // Aligned up, so the game always gets at least width x height x 4.
    const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
    return (bytes + 0x1FFFF) & ~uint64_t(0x1FFFF);
}

size_t parcel_payload_offset(const uint8_t* parcel, size_t size) {
    const size_t cap = std::min(size, kParcelCap);
    if (cap < 16) return size;
    uint32_t data_offset = 0;
    std::memcpy(&data_offset, parcel + 4, 4);
    if (data_offset > cap || cap - data_offset < 8) return size;
    uint32_t token = 0;
    std::memcpy(&token, parcel + data_offset + 4, 4);
    size_t at = data_offset + 8;
    if (token <= 255) at += (2 * static_cast<size_t>(token) + 4) & ~size_t(3);
    return at <= cap ? at : size;
}

std::vector<uint8_t> binder_transact(int32_t binder_id, uint32_t code, const uint8_t* parcel,
                                     size_t parcel_size, uint32_t* result) {
    *result = 0;
    if (parcel_size < 16) return (*result = kResultViBad), std::vector<uint8_t>{};
    const size_t size = std::min(parcel_size, kParcelCap);
    const size_t at = parcel_payload_offset(parcel, size);
    auto payload_u32 = [&](uint32_t* v) {
        if (at > size || size - at < 4) return false;
        std::memcpy(v, parcel + at, 4);
        return true;
    };
    ViState& vi = ensure_vsync_state();
    Binder b;
    {
        std::lock_guard<std::mutex> lock(vi.mutex);
        if (binder_id < 1 || binder_id > kLayerSlots || !vi.slots[binder_id - 1].open)
            return (*result = kResultViNoSlot), std::vector<uint8_t>{};
        LayerSlot& slot = vi.slots[binder_id - 1];
        uint32_t v = 0;
        switch (code) {
        case 1:
            b = {{0}, -19};
            warn_code_once(code, "RequestBuffer: no buffer in the queue, NO_INIT");
            break;
        case 2:
            if (payload_u32(&v) && static_cast<int32_t>(v) > 0)
                slot.buffer_count = static_cast<int32_t>(v);
            else
                b.status = -22;
            break;
        case 3:
            b = {{-1}, -16};
            warn_code_once(code, "DequeueBuffer: no free buffer, -EBUSY");
            break;
        case 4:
        case 5:
        case 6:
        case 8:
        case 13:
        case 14:
            break;
        case 7:
            b.status = -19;
            warn_code_once(code, "QueueBuffer: nothing dequeued, NO_INIT");
            break;
        case 9: {
            const uint32_t what = payload_u32(&v) ? v : 0;
            b.words = {query_value(slot, what, &b.status)};
            break;
        }
        case 10:
            b.words = {slot.width, slot.height, 16, 0};
            slot.connected.store(true, std::memory_order_release);
            break;
        case 11:
            b.status = slot.connected.load(std::memory_order_acquire) ? 0 : -19;
            slot.connected.store(false, std::memory_order_release);
            break;
        case 17:
            break; // its reply word is added after the lock
        default:
            warn_code_once(code, "is not implemented: answered with success");
            break;
        }
    }
    if (code == 17) b.words = {0};
    const uint32_t n = static_cast<uint32_t>(4 * (b.words.size() + 1));
    std::vector<uint8_t> reply(16 + n);
    const uint32_t header[4] = {n, 16, 0, 16 + n};
    std::memcpy(reply.data(), header, 16);
    if (!b.words.empty()) std::memcpy(reply.data() + 16, b.words.data(), 4 * b.words.size());
    std::memcpy(reply.data() + 16 + 4 * b.words.size(), &b.status, 4);
    return reply;
}

void setup_vi_u(Service& s) {
    add_root(s, 0, 1);
}
void setup_vi_s(Service& s) {
    add_root(s, 1, 3);
}
void setup_vi_m(Service& s) {
    add_root(s, 2, 3);
}

void setup_app_display(Service& s) {
    auto binder = [] { return ipc::make_service("nns::hosbinder::IHOSBinderDriver", setup_binder_driver); };
    s.add(100, "GetRelayService", ipc::returns_object(binder));
    s.add(101, "GetSystemDisplayService", ipc::returns_object([] {
              return ipc::make_service("nn::visrv::sf::ISystemDisplayService", setup_system_display);
          }));
    s.add(102, "GetManagerDisplayService", ipc::returns_object([] {
              return ipc::make_service("nn::visrv::sf::IManagerDisplayService", setup_manager_display);
          }));
    s.add(103, "GetIndirectDisplayTransactionService", ipc::returns_object(binder));
    s.add(1000, "ListDisplays", [](Request& r, Response& out) -> uint32_t {
        const std::vector<uint8_t> d = display_info();
        const ipc::IpcBuffer b = r.out_buffer(0);
        if (b.size) write_guest_buffer(b, d.data(), std::min<size_t>(b.size, d.size()));
        out.push_u64(1);
        return 0;
    });
    s.add(1010, "OpenDisplay", [](Request& r, Response& out) -> uint32_t {
        const int id = name_id(r);
        if (id < 0) return kResultViBad;
        out.push_u64(static_cast<uint64_t>(id));
        return 0;
    });
    s.add(1011, "OpenDefaultDisplay", answers_u64(0));
    s.add(1020, "CloseDisplay", nothing("CloseDisplay"));
    s.add(1101, "SetDisplayEnabled", nothing("SetDisplayEnabled"));
    s.add(1102, "GetDisplayResolution", [](Request&, Response& out) -> uint32_t {
        int32_t w = 0, h = 0;
        display_size(&w, &h);
        out.push_u64(static_cast<uint64_t>(w));
        out.push_u64(static_cast<uint64_t>(h));
        return 0;
    });
    s.add(2020, "OpenLayer", [](Request& r, Response& out) -> uint32_t {
        if (name_id(r) < 0) return kResultViBad;
        const uint64_t layer = r.payload_size >= 72 ? r.read<uint64_t>(64) : 0;
        ViState& vi = ensure_vsync_state();
        int32_t binder = 0;
        {
            std::lock_guard<std::mutex> lock(vi.mutex);
            binder = open_layer_slot(vi, layer);
        }
        if (const uint32_t rc = write_native_window(binder, r.out_buffer(0))) return rc;
        out.push_u64(kNativeWindowSize);
        return 0;
    });
    auto close = [](Request& r, Response&) -> uint32_t {
        ViState& vi = ensure_vsync_state();
        std::lock_guard<std::mutex> lock(vi.mutex);
        close_layer_slot(vi, raw64(r, 0));
        return 0;
    };
    s.add(2021, "CloseLayer", close);
    s.add(2030, "CreateStrayLayer", [](Request& r, Response& out) -> uint32_t {
        ViState& vi = ensure_vsync_state();
        uint64_t layer = 0;
        int32_t binder = 0;
        {
            std::lock_guard<std::mutex> lock(vi.mutex);
            layer = vi.next_layer_id++;
            binder = open_layer_slot(vi, layer);
        }
        if (const uint32_t rc = write_native_window(binder, r.out_buffer(0))) return rc;
        out.push_u64(layer);
        out.push_u64(kNativeWindowSize);
        return 0;
    });
    s.add(2031, "DestroyStrayLayer", close);
    s.add(2101, "SetLayerScalingMode", nothing("SetLayerScalingMode"));
    s.add(2102, "ConvertScalingMode", [](Request& r, Response& out) -> uint32_t {
        static constexpr uint64_t kModes[] = {3, 0, 1, 2, 4};
        const uint32_t mode = raw32(r, 0);
        if (mode > 4) return kResultViBad;
        out.push_u64(kModes[mode]);
        return 0;
    });
    s.add(2460, "GetIndirectLayerImageRequiredMemoryInfo", [](Request& r, Response& out) -> uint32_t {
        const bool have = r.payload_size >= 16;
        const int64_t w = have ? r.read<int64_t>(0) : 0, h = have ? r.read<int64_t>(8) : 0;
        out.push_u64(indirect_layer_image_size(w, h));
        out.push_u64(4096);
        return 0;
    });
    s.add(5202, "GetDisplayVsyncEvent", vsync_event);
    s.add(5203, "GetDisplayVsyncEventForDebug", vsync_event);
}

void setup_system_display(Service& s) {
    s.add(1200, "GetZOrderCountMin", answers_u64(1));
    s.add(1202, "GetZOrderCountMax", answers_u64(255));
    s.add(1203, "GetDisplayLogicalResolution", [](Request&, Response& out) -> uint32_t {
        push_display_size32(out);
        return 0;
    });
    s.add(3200, "GetDisplayMode", [](Request&, Response& out) -> uint32_t {
        push_display_size32(out);
        out.push(60.0f);
        out.push_u32(0);
        return 0;
    });
}

void setup_manager_display(Service& s) {
    s.add(2010, "CreateManagedLayer", [](Request&, Response& out) -> uint32_t {
        ViState& vi = ensure_vsync_state();
        std::lock_guard<std::mutex> lock(vi.mutex);
        out.push_u64(vi.next_layer_id++);
        return 0;
    });
    auto fresh = [](Request&, Response& out) { return hand_out_event(out, kernel::make_event_state(false)); };
    s.add(2300, "AcquireLayerTexturePresentingEvent", fresh);
    s.add(2302, "GetDisplayHotplugEvent", fresh);
    s.add(2303, "GetDisplayModeChangedEvent", fresh);
}

void setup_binder_driver(Service& s) {
    s.add(0, "TransactParcel", transact_parcel);
    s.add(1, "AdjustRefcount", nothing("AdjustRefcount"));
    s.add(2, "GetNativeHandle", get_native_handle);
    s.add(3, "TransactParcelAuto", transact_parcel);
}

} // namespace zelk::services::vi
