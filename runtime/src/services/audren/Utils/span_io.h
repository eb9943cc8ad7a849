/*
 * Bounds-checked cursors over raw byte buffers, plus helpers to load and store values in them.
 * read() and take() return a pointer into the buffer and advance past it, so the caller must stay
 * within the n bytes requested and keep the buffer alive.
 */
#pragma once
// Readers and writers over the update's guest buffers. Running out of room is data a
// well-formed game never sends: it ends the process with the renderer's fatal report.
#include "services/audren/Utils/audren_fatal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelk::audren {

class SequenceReader {
  public:
    SequenceReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    const uint8_t* read(size_t n) {
        // The position can be moved past the end by skip or set_position. With size 16 and
        // position 20 the subtraction wraps to a huge value, so the second test is needed.
        if (size_ - pos_ < n || pos_ > size_)
            audren_fatal("SequenceReader: not enough data for the requested value",
                         "runtime/src/services/audren/Server/Mix/../Splitter/SequenceReader", 45);
        const uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    template <typename T> T read_value() {
        T v;
        std::memcpy(&v, read(sizeof(T)), sizeof(T));
        return v;
    }
    int32_t read_int() {
        if (pos_ > size_ || size_ - pos_ < 4)
            audren_fatal("SequenceReader: not enough data for an int",
                         "runtime/src/services/audren/Server/Mix/../Splitter/SequenceReader", 61);
        return read_value<int32_t>();
    }
    void skip(size_t n) { pos_ += n; }
    void rewind(size_t n) { pos_ -= n; }
    void set_position(size_t p) { pos_ = p; }
    size_t position() const { return pos_; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

class SpanIOHelper {
  public:
    SpanIOHelper(uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t* take(size_t n) {
        // The position moves only after this check, so it can't exceed the size and the
        // subtraction can't wrap.
        if (size_ - pos_ < n)
            audren_fatal("SpanIOHelper.GetWriteRef: ArgumentOutOfRangeException (backingMemory too small)",
                         "runtime/src/services/audren/Utils/SpanIOHelper", 38);
        uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    size_t position() const { return pos_; }

  private:
    uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Copies bytes because record fields may be unaligned for T; byte order is the host's.
template <typename T> inline T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <typename T> inline void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

} // namespace zelk::audren
