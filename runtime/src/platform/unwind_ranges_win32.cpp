// The program's code ranges on Windows: the exception directory (.pdata) of the executable
// image lists every function that has unwind data, begin and end, as image offsets.
#include "platform/unwind_ranges.h"

#include "platform/unwind_ranges_os.h"

#include <windows.h>

namespace zelk::platform {

void unwind_ranges_os::read_executable_code(ExecutableCode* out) {
    const auto base = reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + static_cast<uint64_t>(dos->e_lfanew));
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
    const auto* fns = reinterpret_cast<const RUNTIME_FUNCTION*>(base + dir.VirtualAddress);
    const size_t n = dir.VirtualAddress ? dir.Size / sizeof(RUNTIME_FUNCTION) : 0;
    for (size_t i = 0; i < n; ++i)
        out->ranges.push_back({base + fns[i].BeginAddress, base + fns[i].EndAddress});
    const IMAGE_SECTION_HEADER* sec = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i)
        if (sec[i].Characteristics & IMAGE_SCN_CNT_CODE) {
            out->text_begin = base + sec[i].VirtualAddress;
            out->text_end = base + sec[i].VirtualAddress + sec[i].Misc.VirtualSize;
            break;
        }
}

} // namespace zelk::platform
