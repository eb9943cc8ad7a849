#include "platform/module_list.h"

#include <dlfcn.h>
#include <link.h>

#include "platform/crash_signals.h"

namespace zelk::platform {
namespace {

int visit(struct dl_phdr_info* info, size_t, void* data) {
    auto* out = static_cast<std::vector<LoadedModule>*>(data);
    LoadedModule m;
    m.base = info->dlpi_addr;
    m.bias = info->dlpi_addr;
    uint64_t lo = ~0ull, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uint64_t b = info->dlpi_addr + ph.p_vaddr;
        if (b < lo) lo = b;
        if (b + ph.p_memsz > hi) hi = b + ph.p_memsz;
    }
    if (hi == 0) return 0;
    if (lo < m.base || m.base == 0) m.base = lo;
    m.end = hi;
    m.path = info->dlpi_name ? info->dlpi_name : "";
    if (out->empty() && m.path.empty()) {
        char self[1024];
        if (executable_path(self, sizeof self)) m.path = self;
    }
    if (!m.path.empty()) out->push_back(std::move(m));
    return 0;
}

} // namespace

std::vector<LoadedModule> list_loaded_modules() {
    std::vector<LoadedModule> out;
    dl_iterate_phdr(visit, &out);
    return out;
}

bool loader_describe_address(uint64_t address, LoaderAddress* out) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(address), &info) || !info.dli_fbase) return false;
    out->module = info.dli_fname ? info.dli_fname : "";
    out->module_base = reinterpret_cast<uint64_t>(info.dli_fbase);
    out->symbol = info.dli_sname ? info.dli_sname : "";
    out->symbol_address = reinterpret_cast<uint64_t>(info.dli_saddr);
    return true;
}

} // namespace zelk::platform
