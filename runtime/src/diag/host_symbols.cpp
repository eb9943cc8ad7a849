// Empty stage: no linker map is read.
#include "diag/host_symbols.h"

#include "core/log.h"

namespace zelk {

size_t load_host_symbols() {
    log_message(LOG_DEBUG, "diag", "host symbols: empty stage");
    return 0;
}

std::string host_map_path() { return {}; }

} // namespace zelk
