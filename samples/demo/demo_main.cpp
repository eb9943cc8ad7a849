// The demo title's executable: describes its six lifted modules to the runtime in an
// ExeDescriptor and hands over to qorn_rt_main, as a recompiled game executable does.
#include "demo_lifted.h"
#include "demo_settings.h"
#include "sample_module.h"

#include <qorn/entry.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#if DEMO_HAVE_MODULES
#include "demo_module_symbols.h"
#endif

namespace {

// Descriptor order.
constexpr const char* kModuleNames[6] = {"rtld", "main", "sdk", "subsdk0", "subsdk1", "subsdk2"};
constexpr uint64_t kModuleSpan = 0x100000;
const uint32_t kAbi = VELORECOMP_CTX_ABI_VERSION;

SampleModule g_modules[6];

uint64_t module_base(const char* name, size_t position) {
#if DEMO_HAVE_MODULES
    for (const DemoModuleBase& b : kDemoModuleBases)
        if (std::string_view(b.module) == name) return b.base;
#else
    (void)name;
#endif
    // Where the module files would put them: rtld at 0x7100000000, then 1 MiB apart.
    static constexpr size_t kLoadOrder[6] = {0, 1, 2, 3, 4, 5};
    return 0x7100000000ull + kLoadOrder[position] * kModuleSpan;
}

void build_module(size_t position) {
    const char* name = kModuleNames[position];
    SampleModule& m = g_modules[position];
    uint64_t base = module_base(name, position);
#if DEMO_HAVE_MODULES
    for (const DemoModuleSymbol& s : kDemoModuleSymbols) {
        if (std::string_view(s.module) != name) continue;
        GuestFn body = demo_lifted_body(s.name);
        m.add(s.name, s.guest, body ? body : demo_unlifted);
    }
#endif
    // The guest entry is rtld's first byte: a lifted function must stand there.
    m.finish(name, position, base, kModuleSpan, position == 0 ? demo_rtld_entry : nullptr);
}

} // namespace

int main(int argc, char** argv) {
    ExeDescriptor descriptor{};
    descriptor.size = sizeof descriptor;
    descriptor.version = QORN_EXE_DESCRIPTOR_VERSION;
    descriptor.required_cpu_features = QORN_CPU_COMPATIBLE_BUILD;
    std::printf("demo title: six lifted modules:");
    for (size_t i = 0; i < 6; ++i) {
        build_module(i);
        descriptor.modules[i] = &g_modules[i].record;
        descriptor.abi_versions[i] = &kAbi;
        std::printf(" %s@0x%llx (%d functions)", kModuleNames[i],
                    static_cast<unsigned long long>(g_modules[i].record.base),
                    g_modules[i].record.function_count);
    }
    std::printf("\ndemo title: handing over to qorn_rt_main\n");
    std::fflush(stdout);
    demo_keep_command_line(argc, argv);
    int code = qorn_rt_main(argc, argv, &descriptor);
    std::printf("demo title: the guest's entry returned; exit code %d\n", code);
    return code;
}
