#pragma once
// The memory system calls by which the guest shapes its own memory: heap size, permissions and
// attributes, MapMemory/UnmapMemory into the stack region, QueryMemory, the cache flushes and
// the GPU attribute. Each handler reads X0..X3 of the caller's context, writes the result
// code to X0 and outputs from X1; the kernel's SVC table registers them under these numbers.
#include <velorecomp/ctx>

#include <cstdint>
#include <mutex>

namespace zelk::mem {

inline constexpr uint32_t kSvcSetHeapSize = 0x01;
inline constexpr uint32_t kSvcSetMemoryPermission = 0x02;
inline constexpr uint32_t kSvcSetMemoryAttribute = 0x03;
inline constexpr uint32_t kSvcMapMemory = 0x04;
inline constexpr uint32_t kSvcUnmapMemory = 0x05;
inline constexpr uint32_t kSvcQueryMemory = 0x06;
inline constexpr uint32_t kSvcFlushEntireDataCache = 0x2A;
inline constexpr uint32_t kSvcFlushDataCache = 0x2B;
inline constexpr uint32_t kSvcSetGpuMemoryAttribute = 0x80;

// Console result codes of the memory calls.
inline constexpr uint32_t kResultInvalidSize = 0xCA01;
inline constexpr uint32_t kResultInvalidAddress = 0xCC01;
inline constexpr uint32_t kResultOutOfMemory = 0xD001;
inline constexpr uint32_t kResultInvalidState = 0xD401;
inline constexpr uint32_t kResultInvalidPermission = 0xD801;
inline constexpr uint32_t kResultInvalidHandle = 0xE401;
inline constexpr uint32_t kResultInvalidCombination = 0xE801;
inline constexpr uint32_t kResultOutOfHandles = 0xCE01;

inline constexpr uint32_t kAttributePermissionLocked = 0x10;
inline constexpr uint32_t kAttributeUncached = 0x8;
inline constexpr uint64_t kMemoryInfoSize = 40;

void svc_set_heap_size(GuestContext* ctx);
void svc_set_memory_permission(GuestContext* ctx);
void svc_set_memory_attribute(GuestContext* ctx);
void svc_map_memory(GuestContext* ctx);
void svc_unmap_memory(GuestContext* ctx);
void svc_query_memory(GuestContext* ctx);
void svc_flush_entire_data_cache(GuestContext* ctx);
void svc_flush_data_cache(GuestContext* ctx);
void svc_set_gpu_memory_attribute(GuestContext* ctx);

struct MemorySvc {
    uint32_t number;
    const char* name;
    void (*handler)(GuestContext*);
};
// Every memory system call of this subsystem (these and the shared-memory ones), for the
// SVC table.
const MemorySvc* memory_svcs(size_t* count);

// The size the guest last set, while a heap exists.
uint64_t guest_heap_size();

// Shared by the memory and shared-memory calls.
std::mutex& svc_memory_mutex();
// The caller holds svc_memory_mutex().
bool range_is_locked(uint64_t address, uint64_t size);
bool code_data_range(uint64_t address, uint64_t size);
// Writes X0 and the "svc" failure line.
void refuse_svc(GuestContext* ctx, uint32_t code, const char* label, uint64_t a, uint64_t b, uint64_t c);
void answer_svc(GuestContext* ctx);

} // namespace zelk::mem
