#pragma once
// Small handlers and helpers the service families build their command tables from.
#include "ipc/service.h"
#include "kernel/kobject.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace zelk::ipc {

// A new handle on the object (0 when there is none or the handle table is full).
uint32_t make_handle(const std::shared_ptr<kernel::KObject>& object);

// Applet family: logs "<name>: accepted, nothing done" at debug level, answers n zero bytes.
CommandHandler ignored(const char* name, size_t n);
// Input family: logs "<name>: accepted and ignored" at debug level, answers n zero bytes.
CommandHandler ignore_cmd(const char* name, size_t n);
// Miscellaneous family: logs "<name> (cmd <id>) accepted and ignored" in `category`; result 0.
CommandHandler accept(const char* category, const char* name);
// Pushes a new service from the factory as the returned object; result 0.
CommandHandler returns_object(std::function<ServicePtr()> factory);

} // namespace zelk::ipc
