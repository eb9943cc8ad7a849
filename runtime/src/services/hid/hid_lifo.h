#pragma once
// The ring every region of the hid shared memory uses: a 0x20-byte header (reserved, size 17,
// newest index, filled count) and 17 entries, each a sequence word and a state record. The
// game reads without a lock: an entry's sequence word is twice its sample number, odd while the
// entry is written. Every word is stored as a single aligned atomic store, so a reader on
// another thread sees either the old or the new word.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zelk::hid {

inline constexpr uint64_t kLifoEntryCount = 17;
inline constexpr uint64_t kLifoHeaderSize = 0x20;
inline constexpr uint64_t kLifoSizeWord = 0x08;
inline constexpr uint64_t kLifoNewestWord = 0x10;
inline constexpr uint64_t kLifoCountWord = 0x18;

inline std::atomic_ref<uint64_t> lifo_word(uint8_t* ring, uint64_t offset) {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(ring + offset));
}

inline uint8_t* lifo_entry(uint8_t* ring, uint64_t entry_size, uint64_t index) {
    return ring + kLifoHeaderSize + index * entry_size;
}

// Appends one entry. `entry` holds entry_size / 8 words laid out as the ring's entries; word 0
// (the sequence word) is ignored and the word at `sample_word` receives the sample number.
// Returns the sample number written.
inline uint64_t lifo_push(uint8_t* ring, uint64_t entry_size, uint64_t* entry, size_t sample_word) {
    const uint64_t newest =
        lifo_word(ring, kLifoNewestWord).load(std::memory_order_relaxed) % kLifoEntryCount;
    const uint64_t previous =
        std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(lifo_entry(ring, entry_size, newest)))
            .load(std::memory_order_relaxed) >>
        1;
    entry[sample_word] = previous + 1;
    const uint64_t target = (newest + 1) % kLifoEntryCount;
    uint8_t* at = lifo_entry(ring, entry_size, target);
    auto sequence = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(at));
    sequence.store(2 * previous + 1, std::memory_order_relaxed);
    // Release stores keep the odd word ahead of every data word (plain stores on x86).
    for (uint64_t w = 1; w < entry_size / 8; ++w)
        std::atomic_ref<uint64_t>(reinterpret_cast<uint64_t*>(at)[w])
            .store(entry[w], std::memory_order_release);
    sequence.store(2 * previous + 2, std::memory_order_release);
    lifo_word(ring, kLifoNewestWord).store(target, std::memory_order_release);
    auto count = lifo_word(ring, kLifoCountWord);
    const uint64_t filled = count.load(std::memory_order_relaxed);
    if (filled <= kLifoEntryCount - 2) count.store(filled + 1, std::memory_order_release);
    return previous + 1;
}

// A reader's copy of the newest entry, as a game takes it: retried while the entry is odd or
// changed under the copy, or when the newest index moved meanwhile (a reader held up between its
// look at the index and the copy could otherwise take an entry the writer had rewritten a full
// ring later, newer than the one the index still named, and its next read would go back a
// sample). False when no entry was ever written.
inline bool lifo_read_newest(uint8_t* ring, uint64_t entry_size, uint64_t* out) {
    for (;;) {
        const uint64_t newest =
            lifo_word(ring, kLifoNewestWord).load(std::memory_order_acquire) % kLifoEntryCount;
        uint64_t* at = reinterpret_cast<uint64_t*>(lifo_entry(ring, entry_size, newest));
        const uint64_t before = std::atomic_ref<uint64_t>(at[0]).load(std::memory_order_acquire);
        if (before == 0) return false;
        if (before & 1) continue;
        // Acquire loads keep the second look at the sequence word behind every data word.
        for (uint64_t w = 1; w < entry_size / 8; ++w)
            out[w] = std::atomic_ref<uint64_t>(at[w]).load(std::memory_order_acquire);
        if (std::atomic_ref<uint64_t>(at[0]).load(std::memory_order_acquire) != before) continue;
        if (lifo_word(ring, kLifoNewestWord).load(std::memory_order_acquire) % kLifoEntryCount != newest)
            continue;
        out[0] = before;
        return true;
    }
}

} // namespace zelk::hid
