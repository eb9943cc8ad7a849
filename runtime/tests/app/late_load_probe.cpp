// Loads the runtime late, the way a program that starts without it would: dlopen of
// libqorn_rt.so (its symbols made global), then of the demo title's module, whose main runs
// the six lifted modules through the loaded runtime.
// Usage: late_load_probe <libqorn_rt.so> <demo title module> [title arguments...]
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: late_load_probe <runtime> <title module> [arguments...]\n");
        return 90;
    }
    if (!dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL)) {
        std::fprintf(stderr, "late load: runtime: %s\n", dlerror());
        return 91;
    }
    void* title = dlopen(argv[2], RTLD_NOW);
    if (!title) {
        std::fprintf(stderr, "late load: title: %s\n", dlerror());
        return 92;
    }
    // demo_title_main(int, char**), the module's renamed main.
    auto entry = reinterpret_cast<int (*)(int, char**)>(dlsym(title, "_Z15demo_title_mainiPPc"));
    if (!entry) {
        std::fprintf(stderr, "late load: no demo_title_main in the title module\n");
        return 93;
    }
    argv[2] = argv[0];
    return entry(argc - 2, argv + 2);
}
