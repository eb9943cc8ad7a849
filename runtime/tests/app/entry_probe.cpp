// A stand-in game executable: fills an ExeDescriptor as QORN_PROBE_DESC says and calls the
// runtime's entry with its own command line.
//   QORN_PROBE_DESC = "null" | "<size>,<version>[,<mask>]"   (default "112,1,27")
//   QORN_PROBE_DROP = <descriptor position>: that module pointer is left null
#include <qorn/entry.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The six module records; bases at the usual image addresses, one function at each base.
void empty_function(GuestContext*) {}
const LiftedFunction kFunctions[6][1] = {
    {{0x7100000000ull, empty_function}}, {{0x7100400000ull, empty_function}},
    {{0x7100800000ull, empty_function}}, {{0x7100C00000ull, empty_function}},
    {{0x7101000000ull, empty_function}}, {{0x7101400000ull, empty_function}},
};
const char* const kNames[6] = {"rtld", "main", "sdk", "subsdk0", "subsdk1", "subsdk2"};
LiftedModule g_modules[6];
const uint32_t kAbi = VELORECOMP_CTX_ABI_VERSION;

} // namespace

int main(int argc, char** argv) {
    const char* spec = std::getenv("QORN_PROBE_DESC");
    if (spec && std::strcmp(spec, "null") == 0) return qorn_rt_main(argc, argv, nullptr);
    unsigned size = 112, version = 1, mask = 27;
    if (spec) std::sscanf(spec, "%u,%u,%u", &size, &version, &mask);
    ExeDescriptor d;
    std::memset(&d, 0, sizeof d);
    d.size = size;
    d.version = version;
    for (int i = 0; i < 6; ++i) {
        g_modules[i].name = kNames[i];
        g_modules[i].index = static_cast<uint32_t>(i);
        g_modules[i].base = kFunctions[i][0].guest;
        g_modules[i].text_end = kFunctions[i][0].guest + 0x1000;
        g_modules[i].functions = kFunctions[i];
        g_modules[i].function_count = 1;
        d.modules[i] = &g_modules[i];
        d.abi_versions[i] = &kAbi;
    }
    if (const char* drop = std::getenv("QORN_PROBE_DROP")) d.modules[std::atoi(drop) % 6] = nullptr;
    d.required_cpu_features = mask; // present even when size says the executable predates it
    return qorn_rt_main(argc, argv, &d);
}
