#pragma once
// Waiting for what another thread publishes (a log line, a counter, a state). There is no
// wall-clock bound: how long a thread takes to get there depends on the machine's load, so a
// wait that never ends is ended by the test's own timeout (ctest's), never by a guess here.
#include <chrono>
#include <thread>

namespace qorn_test {

template <typename Done> void wait_until(Done done) {
    while (!done())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

} // namespace qorn_test
