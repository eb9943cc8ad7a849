// The four getters the logger reads, answering their defaults: lets the thread-sanitizer build
// of the log stress test compile the logger alone, without the rest of the runtime.
#include "core/config.h"

namespace zelk {

bool get_bool(const char*, const char*, bool def) {
    return def;
}
int64_t get_int(const char*, const char*, int64_t def) {
    return def;
}
std::string get_string(const char*, const char*, const char* def) {
    return def ? def : "";
}
bool has_setting(const char*, const char*) {
    return false;
}

} // namespace zelk
