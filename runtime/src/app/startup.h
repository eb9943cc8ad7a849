#pragma once
// The runtime's start-up: the module table the entry fills, run_main (the real main),
// start_runtime (configuration, log and the process-wide services), the fatal start-up path,
// and the start-up globals (graphics device, renderer) with their teardown.
#include "core/build_info.h"
#include "core/printf_format.h"
#include "diag/run_summary.h"

#include <velorecomp/ctx>

#include <cstdint>
#include <optional>
#include <string>

struct ExeDescriptor;

namespace zelk {

namespace gfx {
struct Device;
}
namespace nvn {
class Renderer;
}
struct CommandLine;
struct GuestImage;
struct LoadSpec;

// One slot of the module table; the table order is the order of loading and registration.
struct ModuleSlot {
    const char* name;
    const LiftedModule* module;
    const uint32_t* abi;
};
inline constexpr size_t kModuleSlots = 6;
// "rtld", "main", "subsdk0", "subsdk1", "subsdk2", "sdk".
ModuleSlot* module_table();
// Copies the descriptor's twelve pointers (descriptor order rtld, main, sdk, subsdk0..2).
void fill_module_table(const ExeDescriptor& descriptor);

struct StartupOptions {
    std::optional<std::string> ini_path;
    std::optional<std::string> log_path;
    uint8_t crash_handler = 1;
    uint8_t watchdog = 1;
    uint8_t memory_watch = 1;
    uint8_t guest_memory = 1;
    uint8_t host_symbols = 1;
    uint8_t kernel_hle = 1;
    std::string build;
};

int run_main(int argc, char** argv);
bool start_runtime(const StartupOptions& options);
[[noreturn]] void boot_fatal(const char* format, ...) QORN_PRINTF_FORMAT(1, 2);

// The INI run_main hands to start_runtime (none: start_runtime's own choice).
std::optional<std::string> choose_ini_file(const CommandLine& line, const char* title_ini_name);
// start_runtime's choice: the given path, else ZELK_INI, else (or when empty) "zelk.ini".
std::string resolve_ini_path(const std::optional<std::string>& given);
// [fs] <name>: a non-empty command-line value wins, else the INI's, else the default.
std::string set_fs_path(const char* name, const std::string& command_line_value, const char* fallback);
// The path of one module file: [fs] main for "main" when set, else <exefs>/<name>.
std::string module_file_path(const char* slot_name, const std::string& exefs, const std::string& main);
// Whether the file starts like a whole-file compressed NSO (magic "NSO0", flags bit 7).
bool is_compressed_nso(const std::string& path);

GuestImage* load_nso_file(const std::string& path, const LoadSpec& spec, std::string* error);
uint64_t find_module_export(const char* name, const LiftedModule* except);
bool prepare_rtld_link();
void stop_nvn_back_end();

// Start-up globals, published with release stores; storing replaces (and destroys) the old.
void set_current_device(gfx::Device* device);
gfx::Device* current_device();
void set_current_renderer(nvn::Renderer* renderer);
nvn::Renderer* current_renderer();
// Takes the device out of its global and shuts it down.
void release_device();

} // namespace zelk
