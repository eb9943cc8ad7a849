#pragma once
// Shared, transfer and physical memory system calls. Guest memory lies at the guest's own
// addresses, so a window cannot alias its object: mapping copies the contents into a new
// reservation at the window address, unmapping copies them back. These calls share the
// memory calls' mutex, result codes and failure line.
#include "kernel/kobject.h"

#include <velorecomp/ctx>

#include <cstdint>
#include <memory>

namespace zelk::mem {

inline constexpr uint32_t kSvcMapSharedMemory = 0x13;
inline constexpr uint32_t kSvcUnmapSharedMemory = 0x14;
inline constexpr uint32_t kSvcMapPhysicalMemory = 0x2C;
inline constexpr uint32_t kSvcUnmapPhysicalMemory = 0x2D;
inline constexpr uint32_t kSvcCreateSharedMemory = 0x50;
inline constexpr uint32_t kSvcMapTransferMemory = 0x51;
inline constexpr uint32_t kSvcUnmapTransferMemory = 0x52;

// Windows and physical mappings lie in the application region below the module images.
inline constexpr uint64_t kWindowRangeBegin = 0x8000000ull;
inline constexpr uint64_t kWindowRangeEnd = 0x7100000000ull;

void svc_create_shared_memory(GuestContext* ctx);
void svc_map_shared_memory(GuestContext* ctx);
void svc_unmap_shared_memory(GuestContext* ctx);
void svc_map_transfer_memory(GuestContext* ctx);
void svc_unmap_transfer_memory(GuestContext* ctx);
void svc_map_physical_memory(GuestContext* ctx);
void svc_unmap_physical_memory(GuestContext* ctx);

std::shared_ptr<kernel::KSharedMemory> lookup_shared_memory(uint32_t handle);

// The caller holds svc_memory_mutex().
bool reserve_window(uint64_t address, uint64_t size);
void release_window(uint64_t address);
bool block_is_free(uint64_t address);

} // namespace zelk::mem
