// A runtime process that takes its console-core slot, prints the model and holds the slot
// until its standard input closes. Argument: the log file.
#include "core/log.h"
#include "kernel/console_core_model.h"

#include <cstdio>

int main(int argc, char** argv) {
    zelk::open_log(argc > 1 ? argv[1] : nullptr, zelk::LOG_INFO, 0, 0, 0);
    zelk::kernel::ConsoleCoreModel m = zelk::kernel::console_core_model();
    unsigned long long cores = 0;
    for (int i = 0; i < m.core_count && i < 16; ++i)
        cores |= m.core_masks[i];
    // The log is on disk before the parent reads the result line and looks into it.
    zelk::flush_log_now();
    std::printf("slot=%d enabled=%d soft=%d pool=%llx cores=%llx\n", m.slot, m.enabled, m.soft,
                static_cast<unsigned long long>(m.pool), cores);
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}
