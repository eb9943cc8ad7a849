#pragma once
// The display services behind "vi:u", "vi:s" and "vi:m": the root services, the application,
// system and manager display services and the binder driver with its minimal buffer queue,
// which answers questions and connects but never hands out buffers.
#include "ipc/service.h"

#include <velorecomp/ctx>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelk::services::vi {

void setup_vi_u(ipc::Service& s);
void setup_vi_s(ipc::Service& s);
void setup_vi_m(ipc::Service& s);
void setup_app_display(ipc::Service& s);
void setup_system_display(ipc::Service& s);
void setup_manager_display(ipc::Service& s);
void setup_binder_driver(ipc::Service& s);

// The display id of a name (over at most 64 bytes), or -1.
int display_id(const char* name, size_t size);
// The 60-byte native window parcel of a binder id.
std::vector<uint8_t> native_window_parcel(int32_t binder_id);
// The 96-byte display record of ListDisplays.
std::vector<uint8_t> display_info();
// width x height x 4, aligned up to 0x20000.
uint64_t indirect_layer_image_size(int64_t width, int64_t height);
// Where the payload of a binder request parcel starts (the parcel's size when absent).
size_t parcel_payload_offset(const uint8_t* parcel, size_t size);

// One binder transaction on a host copy of the request parcel: the reply parcel (header, reply
// words, status word), or an empty reply with the result code in `result`.
std::vector<uint8_t> binder_transact(int32_t binder_id, uint32_t code, const uint8_t* parcel, size_t size,
                                     uint32_t* result);

// The nn::vi replacements, handed to the SDK-symbol replacement.
void register_vi_sdk_bodies();
// The host body of one replaced nn::vi symbol (null for another name).
GuestFn vi_sdk_body(const char* symbol);

} // namespace zelk::services::vi
