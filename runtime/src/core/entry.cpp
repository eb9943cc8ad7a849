// Runtime entry: the game executable calls qorn_rt_main with its command line and descriptor.
#include "core/export.h"

QORN_EXPORT int qorn_rt_main(int argc, char** argv, const void* descriptor) {
    (void)argc;
    (void)argv;
    (void)descriptor;
    return 1;
}
