#pragma once
// The process-wide handle table: 32-bit handles from 0x10000 up to shared references to kernel
// objects, at most 0x3000 live. 0 is never a handle.
#include "kernel/kobject.h"

#include <velorecomp/ctx>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zelk::kernel {

inline constexpr uint32_t kFirstHandle = 0x10000;
inline constexpr uint32_t kHandleLimit = 0x40000000;
inline constexpr size_t kMaxLiveHandles = 0x3000;
inline constexpr uint32_t kCurrentThreadHandle = 0xFFFF8000;
inline constexpr uint32_t kCurrentProcessHandle = 0xFFFF8001;

// 0xFFFF8000 gives the calling guest thread (null on other host threads).
std::shared_ptr<KObject> lookup_kobject(uint32_t handle);
// Consumes the reference; 0 when the table is full.
uint32_t add_handle(std::shared_ptr<KObject> object);
void remove_handle(uint32_t handle);
size_t live_handles();
// Moves the next-handle counter (tests of the wrap-around).
void set_next_handle(uint32_t value);

std::shared_ptr<KTransferMemory> lookup_transfer_memory(uint32_t handle);
std::shared_ptr<KEvent> lookup_event(uint32_t handle);

// Events: a new event on a new clear state; a readable handle on a state a service signals.
std::shared_ptr<KEvent> make_event();
uint32_t new_event_handle(std::shared_ptr<EventState> state);
std::shared_ptr<EventState> make_event_state(bool signalled);
// Sets the flag and wakes the threads waiting on it.
void signal_event_state(const std::shared_ptr<EventState>& state);
// Clears the flag.
void clear_event_state(const std::shared_ptr<EventState>& state);
// A new object whose block comes from the kernel region, or null.
std::shared_ptr<KSharedMemory> create_shared_memory(uint64_t size, const char* name);

inline constexpr uint32_t kSvcCreateTransferMemory = 0x15;
inline constexpr uint32_t kSvcCloseHandle = 0x16;
void svc_create_transfer_memory(GuestContext* ctx);
void svc_close_handle(GuestContext* ctx);

} // namespace zelk::kernel
