// Runtime entry: the game executable calls qorn_rt_main with its command line and descriptor.
// The processor check comes first, before the descriptor is trusted and before anything else.
#include "app/cpu_check.h"
#include "app/startup.h"
#include "core/export.h"
#include "platform/msgbox.h"

#include <qorn/entry.h>

#include <cstring>

namespace {

constexpr const char* kReleaseMismatch =
    "Tervalis.exe and qorn_rt.dll are from different releases: run Set up again in the launcher.";

} // namespace

QORN_EXPORT int qorn_rt_main(int argc, char** argv, const ExeDescriptor* descriptor) {
    uint32_t size = 0, version = 0;
    if (descriptor) {
        // Only the fields the executable says it has are read.
        std::memcpy(&size, &descriptor->size, sizeof size);
        std::memcpy(&version, &descriptor->version, sizeof version);
        uint32_t mask = zelk::kFullBuildMask;
        if (size >= QORN_EXE_DESCRIPTOR_FULL_SIZE)
            std::memcpy(&mask, &descriptor->required_cpu_features, sizeof mask);
        zelk::cpu_feature_check(mask);
    } else {
        zelk::cpu_feature_check(zelk::kFullBuildMask);
    }
    if (!descriptor || size < QORN_EXE_DESCRIPTOR_MIN_SIZE || version != QORN_EXE_DESCRIPTOR_VERSION) {
        zelk::platform::show_message_box("qorn", kReleaseMismatch, zelk::platform::MessageBoxIcon::error);
        return 3;
    }
    zelk::fill_module_table(*descriptor);
    return zelk::run_main(argc, argv);
}
