// Runs a function on a thread of its own with a large stack and waits for it.
#pragma once

#include <cstddef>
#include <functional>

namespace tervalis::platform {

// False when the thread could not be made or the function threw.
bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn);

} // namespace tervalis::platform
