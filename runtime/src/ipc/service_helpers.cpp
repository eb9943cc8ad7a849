/*
 * Builds command handlers as closures: each factory captures its arguments and returns a lambda
 * that fills the response when a request arrives and reports result 0.
 */
#include "ipc/service_helpers.h"

#include "core/log.h"
#include "kernel/handle_table.h"

namespace zelk::ipc {

uint32_t make_handle(const std::shared_ptr<kernel::KObject>& object) {
    if (!object) return 0;
    return kernel::add_handle(object);
}

CommandHandler ignored(const char* name, size_t n) {
    // The closure keeps the pointer, not a copy of the text, so name must outlive the handler; a
    // string literal does.
    return [name, n](Request&, Response& response) {
        if (log_enabled(LOG_DEBUG)) log_message(LOG_DEBUG, "am", "%s: accepted, nothing done", name);
        response.push_zeros(n);
        return 0u;
    };
}

CommandHandler ignore_cmd(const char* name, size_t n) {
    return [name, n](Request&, Response& response) {
        if (log_enabled(LOG_DEBUG)) log_message(LOG_DEBUG, "hid", "%s: accepted and ignored", name);
        response.push_zeros(n);
        return 0u;
    };
}

CommandHandler accept(const char* category, const char* name) {
    return [category, name](Request& request, Response&) {
        if (log_enabled(LOG_DEBUG))
            log_message(LOG_DEBUG, category, "%s (cmd %u) accepted and ignored", name, request.command);
        return 0u;
    };
}

CommandHandler returns_object(std::function<ServicePtr()> factory) {
    // The factory runs on every call, not once here, and an empty pointer from it would be pushed
    // as it is.
    return [factory = std::move(factory)](Request&, Response& response) {
        response.push_object(factory());
        return 0u;
    };
}

} // namespace zelk::ipc
