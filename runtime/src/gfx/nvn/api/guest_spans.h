#pragma once
// The checks every entry point makes of a pointer, size or count the game hands in: the bytes
// must be guest memory, mapped and accessible. Guest addresses are host addresses here, so an
// unchecked pointer could reach the runtime's own memory; host pages are never guest memory
// (the guest address space only knows what the runtime reserved), and nothing is read or written
// before the whole extent passed.
#include "guest/memory_regions.h"

#include <atomic>
#include <cstdint>

namespace zelk::nvn {

// [address, address + size): not null, not wrapping, every page mapped guest memory. An empty
// span at a non-null address is accepted.
inline bool guest_span(uint64_t address, uint64_t size) {
    if (!address || address + size < address) return false;
    return size == 0 || mem::guest_range_mapped(address, size);
}

// count elements of element bytes from address; a negative count or a product past 64 bits is
// refused.
inline bool guest_array(uint64_t address, int64_t count, uint64_t element) {
    if (count < 0 || (element && uint64_t(count) > UINT64_MAX / element)) return false;
    return guest_span(address, uint64_t(count) * element);
}

// The warned-once form for an entry point's argument: count elements of element bytes from
// address, refused (false) unless guest_array accepts them. The first refusal at each flag logs
// "<entry>: the <count> <what> at <address> are not guest memory; <outcome>".
bool guest_array_arg(std::atomic<bool>& warned, const char* entry, const char* what, const char* outcome,
                     uint64_t address, int64_t count, uint64_t element);

} // namespace zelk::nvn
