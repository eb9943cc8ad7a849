// A game program as a set-up's build may link it: against the runtime by its
// name, with no run path, so it runs only when the loader is told where the
// runtime is. It asks the runtime for its version, which needs no modules.
#include <qorn/entry.h>

int main(int, char** argv) {
    ExeDescriptor descriptor{};
    descriptor.size = QORN_EXE_DESCRIPTOR_FULL_SIZE;
    descriptor.version = QORN_EXE_DESCRIPTOR_VERSION;
    descriptor.required_cpu_features = QORN_CPU_COMPATIBLE_BUILD;
    char version[] = "--version";
    char* args[] = {argv[0], version, nullptr};
    return qorn_rt_main(2, args, &descriptor);
}
