// The current input source, swapped under its own mutex.
#include "hid/input_source.h"

#include <mutex>

namespace zelk::hid {
namespace {

std::mutex& source_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<InputSource>& source_slot() {
    static std::shared_ptr<InputSource> s;
    return s;
}

} // namespace

std::shared_ptr<InputSource> get_input_source() {
    std::lock_guard<std::mutex> lock(source_mutex());
    return source_slot();
}

void set_input_source(std::shared_ptr<InputSource> source) {
    std::shared_ptr<InputSource> old;
    {
        std::lock_guard<std::mutex> lock(source_mutex());
        old = std::move(source_slot());
        source_slot() = std::move(source);
    }
    // The old source is released outside the lock.
}

} // namespace zelk::hid
