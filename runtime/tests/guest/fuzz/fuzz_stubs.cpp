// What the fuzzed loader needs of the rest of the runtime, reduced to nothing.
#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"

namespace zelk {
void log_message(int, const char*, const char*, ...) {}
bool log_enabled(int) {
    return false;
}
void register_gauge(const char*, GaugeFn) {}
int64_t get_int(const char*, const char*, int64_t def) {
    return def;
}
bool get_bool(const char*, const char*, bool def) {
    return def;
}
std::string get_string(const char*, const char*, const char* def) {
    return def ? def : "";
}
} // namespace zelk
