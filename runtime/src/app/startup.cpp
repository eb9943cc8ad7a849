// The start-up order: run_main and start_runtime, step by step, and the fatal path.
#include "app/startup.h"

#include "app/boot_automation.h"
#include "app/cmdline.h"
#include "app/cpu_check.h"
#include "app/gfx_clients.h"
#include "app/host_info.h"
#include "app/prebuild_run.h"
#include "audio/audio_sink.h"
#include "core/config.h"
#include "core/log.h"
#include "core/settings_file.h"
#include "diag/crash_handler.h"
#include "diag/hitch_log.h"
#include "diag/host_symbols.h"
#include "diag/load_samples.h"
#include "diag/memory_watch.h"
#include "diag/report_threads.h"
#include "diag/run_summary.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/present/renderer_handle.h"
#include "gfx/nvn/start/nvn_back_end.h"
#include "gfx/output/picture/vi_hdr_bodies.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_stats.h"
#include "guest/address_space.h"
#include "guest/guest_interface.h"
#include "guest/hle_thunks.h"
#include "guest/lifted_functions.h"
#include "guest/lifted_module.h"
#include "guest/module_loader.h"
#include "guest/sdk_replacements.h"
#include "guest/unmapped_access.h"
#include "hid/window_settings.h"
#include "ipc/service_registry.h"
#include "kernel/host_sched_policy.h"
#include "kernel/main_thread.h"
#include "kernel/starvation_guard.h"
#include "kernel/svc_table.h"
#include "media/movie_replacements.h"
#include "platform/msgbox.h"
#include "platform/process.h"
#include "platform/thread_slot.h"
#include "play/platform_layer.h"
#include "play/play_mode.h"
#include "play/process_end.h"
#include "port/game_clock.h"
#include "port/game_glue.h"
#include "port/msg_patch.h"
#include "port/title_profile.h"
#include "services/audio/audio_service_state.h"
#include "services/fs/romfs_image.h"
#include "services/fs/romfs_prescan.h"
#include "services/mods/code_mods.h"
#include "services/service_families.h"
#include "tt/test_harness.h"
#include "tt/tt_harness.h"
#include "ui/onscreen_keyboard.h"

#include <qorn/entry.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace zelk {
namespace {

// The module and ABI pointers stay null until fill_module_table copies them from the descriptor.
// The order matters: load_modules walks the table as it stands, and run_main takes slot 0, rtld,
// as the entry module.
ModuleSlot g_modules[kModuleSlots] = {
    {"rtld", nullptr, nullptr},    {"main", nullptr, nullptr},    {"subsdk0", nullptr, nullptr},
    {"subsdk1", nullptr, nullptr}, {"subsdk2", nullptr, nullptr}, {"sdk", nullptr, nullptr},
};
// Descriptor position (rtld, main, sdk, subsdk0, subsdk1, subsdk2) of each table slot.
constexpr size_t kDescriptorIndex[kModuleSlots] = {0, 1, 3, 4, 5, 2};

constexpr const char* kProgramId = "0x04005A5A3C3CE000";
constexpr const char* kRomfsFileCount = "252686";

// These two pointers own their objects. They change hands by atomic exchange, so each object comes
// back to exactly one caller, which destroys it, even when two release paths meet.
std::atomic<gfx::Device*> g_device{nullptr};
std::atomic<nvn::Renderer*> g_renderer{nullptr};

// Null is accepted because an exchange gives null when no device was set. The shut-down needs a
// live object, so it comes before the delete.
void destroy_device(gfx::Device* device) {
    if (!device) return;
    gfx::shut_down_device(*device);
    delete device;
}

// The renderer uses the device and so goes first. Both pointers are left null, which keeps the
// teardown at library unload from freeing the same objects again.
void release_graphics() {
    nvn::destroy_renderer(g_renderer.exchange(nullptr, std::memory_order_acq_rel));
    destroy_device(g_device.exchange(nullptr, std::memory_order_acq_rel));
}

// At library unload after a normal end: the press list, the scripted source, the renderer,
// the device (the reverse of their registration). Fatal paths end the process without it.
struct StartupGlobalsTeardown {
    ~StartupGlobalsTeardown() {
        release_boot_automation();
        // The back end draws through the renderer: it stops first.
        nvn::tear_down();
        nvn::destroy_renderer(g_renderer.exchange(nullptr, std::memory_order_acq_rel));
        destroy_device(g_device.exchange(nullptr, std::memory_order_acq_rel));
    }
};
StartupGlobalsTeardown g_teardown;

// The error_code overload reports a failed lookup as false where the other one would throw. A
// symbolic link to a regular file counts as plain.
bool is_plain_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

// The first pass only measures the text, on a copy, because vsnprintf uses up the list it is
// given. The second pass writes with room for the terminator: for "abc" n is 3, the string holds 3
// characters and the size passed is 4. A formatting error gives a negative n and an empty string.
std::string format_v(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

// [process] program_id is the game's own id at every start; a different value the player
// wrote is replaced, so say so.
void write_program_id() {
    if (has_setting("process", "program_id")) {
        std::string old = get_string("process", "program_id", kProgramId);
        // Letter case is ignored, so the same id written with other hex letters causes no message.
        if (to_lower_ascii(old) != to_lower_ascii(kProgramId))
            log_message(
                LOG_INFO, "boot",
                "[process] program_id %s is replaced by %s, the game's own id (written at every start: "
                "the INI line has no effect)",
                old.c_str(), kProgramId);
    }
    set_setting("process", "program_id", kProgramId);
}

// Either form of RomFS is accepted, an extracted folder or a single image file.
bool romfs_path_usable(const std::string& path) {
    std::error_code ec;
    return !path.empty() && (fs::is_directory(path, ec) || fs::is_regular_file(path, ec));
}

// Step 13: graphics and play start.
void start_graphics_and_play() {
    // With [boot] nvn off, neither the shell nor a device is set up, and play starts with default
    // options. A gfx mode of "none" does the same but after the shell is installed. "window" opens
    // the game window, and any other text runs headless.
    bool nvn_on = get_bool("boot", "nvn", true);
    std::string gfx_mode;
    if (nvn_on) {
        nvn::install_nvn_shell();
        gfx_mode = get_string("boot", "gfx", get_bool("gfx", "headless", false) ? "headless" : "window");
    }
    if (!nvn_on || gfx_mode == "none") {
        play::start(play::StartOptions{});
        return;
    }
    bool windowed = gfx_mode == "window";
    hid::WindowSettings window;
    if (windowed) {
        hid::window_settings_from_play_settings(&window);
        play::platform_init(play::PlatformOptions{true});
        play::WindowRequest request;
        request.title = title_profile().display_title;
        request.width = window.width;
        request.height = window.height;
        request.resizable = true;
        request.hidden = false;
        if (!play::create_window(request)) {
            // No case needs a break, since boot_fatal ends the process.
            switch (play::last_window_failure()) {
            case play::WindowFailure::no_display:
                boot_fatal("cannot create the game window: there is no display (neither DISPLAY nor "
                           "WAYLAND_DISPLAY is set); --headless runs the game without a window");
            case play::WindowFailure::no_video_driver:
                boot_fatal("cannot create the game window: SDL2 is not part of this build, so it has no "
                           "window; --headless runs the game without one");
            default:
                boot_fatal(
                    "cannot create the game window (Vulkan 1.3 driver needed; the reason is in the log)");
            }
        }
    }
    // The hooks have to be registered before create_device, because they include what the pipeline
    // cache and the upscalers ask of each device.
    if (Status clients = register_gfx_clients(); !clients)
        boot_fatal("graphics device: %s", clients.error().c_str());
    gfx::DeviceOptions device_options;
    device_options.app_name = "zelk";
    device_options.validation = -1;
    device_options.gpu = "";
    device_options.headless = windowed ? 0 : 1;
    std::string error;
    std::unique_ptr<gfx::Device> device = gfx::create_device(device_options, &error);
    if (!device) boot_fatal("graphics device: %s", error.c_str());
    // From here the global owns the device; dev is a borrowed pointer, valid until the current
    // device is replaced or released.
    gfx::Device* dev = device.release();
    set_current_device(dev);

    nvn::RendererOptions renderer_options;
    // The window settings are filled in only for a windowed run, so a headless one must not take
    // its values from them.
    renderer_options.present_mode = windowed ? window.present_mode : 0;
    renderer_options.frames_in_flight = 3;
    renderer_options.headless_width = static_cast<uint32_t>(get_int("boot", "headless_width", 1280));
    renderer_options.headless_height = static_cast<uint32_t>(get_int("boot", "headless_height", 720));
    error.clear();
    nvn::Renderer* renderer = nvn::make_renderer(dev, renderer_options, &error);
    if (!renderer) boot_fatal("renderer: %s", error.c_str());
    // Stored before the back end is installed, so the release paths can already find the renderer.
    set_current_renderer(renderer);

    nvn::BackEndOptions back_end;
    back_end.device = dev;
    back_end.renderer = renderer;
    back_end.limiter = windowed ? play::frame_limiter() : nullptr;
    back_end.keep_aspect = windowed ? window.keep_aspect != 0 : false;
    back_end.install_entry_points = true;
    if (!nvn::install_nvn_back_end(back_end)) boot_fatal("NVN back end failed to start (see the log)");
    // At the run's end, after the back end's own step: the renderer, then the device, while the
    // driver and its layers are still loaded.
    add_run_end_step(release_graphics);
    log_message(LOG_INFO, "boot", "NVN back end running on %s (%s)", dev->properties.deviceName,
                windowed ? "window" : "headless");

    play::StartOptions start;
    start.device = dev;
    start.renderer = renderer;
    start.windowed = windowed;
    start.overlay = windowed;
    ui::install_menus();
    // Play starts last because its options carry the finished device and renderer, and the menus
    // are already installed.
    play::start(start);
}

// Step 14: load and register the six modules in table order.
void load_modules() {
    // Any failure ends the process inside the loop, so when this returns all six modules are
    // registered. fill_module_table must have run before; a slot it left without a module is
    // refused below.
    std::string exefs = get_string("fs", "exefs", "game/dump/exefs");
    std::string main_path = get_string("fs", "main", "");
    for (ModuleSlot& slot : g_modules) {
        std::string path = module_file_path(slot.name, exefs, main_path);
        if (!is_plain_file(path))
            boot_fatal("module file %s not found (set [fs] exefs, and [fs] main for the uncompressed main)",
                       path.c_str());
        // Checked ahead of the load so that the player reads which setting to change instead of a
        // general loader error.
        if (is_compressed_nso(path))
            boot_fatal("%s is DWIX-compressed, which the NSO loader cannot read: set [fs] main to the "
                       "uncompressed NSO",
                       path.c_str());
        if (!slot.module) boot_fatal("module %s is missing from the executable's descriptor", slot.name);
        LoadSpec spec;
        spec.name = slot.name;
        // The lifted code was made for one base address, so the image is asked for there, and the
        // base it really got is compared after the load.
        spec.load_address = slot.module->base;
        // This limit is 1 GiB.
        spec.max_span = 0x40000000;
        spec.flag = 1;
        std::string error;
        GuestImage* image = load_nso_file(path, spec, &error);
        if (!image) boot_fatal("cannot load %s: %s", path.c_str(), error.c_str());
        if (image->base != slot.module->base)
            boot_fatal("module %s is mapped at a base different from the one the library was lifted for",
                       slot.name);
        // A module without an ABI version in the descriptor is registered with 0, and the register
        // call decides whether to accept it.
        RegisterResult r = register_lifted_module(image, slot.module, slot.abi ? *slot.abi : 0);
        if (r.code != kRegisterOk) boot_fatal("lifted module %s refused: %s", slot.name, r.message.c_str());
        log_message(LOG_INFO, "boot", "module %s at 0x%llx (%s)", slot.name,
                    static_cast<unsigned long long>(image->base), path.c_str());
    }
}

} // namespace

ModuleSlot* module_table() {
    return g_modules;
}

// Reorders the descriptor's entries into table order. Slot 2, subsdk0, takes descriptor entry 3,
// and slot 5, sdk, takes entry 2. Only pointers are copied, so what they point to must outlive the
// run.
void fill_module_table(const ExeDescriptor& d) {
    for (size_t i = 0; i < kModuleSlots; ++i) {
        g_modules[i].module = d.modules[kDescriptorIndex[i]];
        g_modules[i].abi = d.abi_versions[kDescriptorIndex[i]];
    }
}

// Logs and flushes first, so the reason is already written while the message box waits for the
// player. The process then ends with code 1 at once, without the teardown of a normal end.
void boot_fatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_v(format, args);
    va_end(args);
    log_message(LOG_ERROR, "boot", "%s", text.c_str());
    flush_log_now();
    // The box writes "qorn: <text>" to standard error itself, then shows the text when it can.
    if (text.size() > 1023) text.resize(1023);
    platform::show_message_box("qorn", text.c_str(), platform::MessageBoxIcon::error);
    platform::exit_process_now(1);
}

// The order is the command line, then ZELK_INI, then the title's own INI. Nullopt leaves the rest
// to resolve_ini_path, which reads ZELK_INI itself and falls back to zelk.ini. The migration is
// skipped when ZELK_INI is set, and otherwise runs before the title INI is looked up.
std::optional<std::string> choose_ini_file(const CommandLine& line, const char* title_ini_name) {
    if (line.ini) return line.ini;
    if (!platform::has_env("ZELK_INI")) migrate_legacy_ini(title_ini_name);
    if (platform::has_env("ZELK_INI")) return std::nullopt;
    // Anything of the title INI's name is chosen, a plain file or not: the INI reader refuses a
    // folder, a pipe, a device or a dangling link by name, and the player is told which file
    // was not read (in place of a zelk.ini nobody wrote).
    if (title_ini_name && *title_ini_name) {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link shows up as a link and not as a
        // missing file. A lookup that fails for another reason gives the type none and is passed
        // over.
        const fs::file_type type = fs::symlink_status(title_ini_name, ec).type();
        if (type != fs::file_type::not_found && type != fs::file_type::none)
            return std::string(title_ini_name);
    }
    return std::nullopt;
}

// ZELK_INI is consulted only when no path was given. A path given as an empty string goes straight
// to zelk.ini, as an empty variable does.
std::string resolve_ini_path(const std::optional<std::string>& given) {
    std::optional<std::string> path = given;
    if (!path) path = platform::get_env("ZELK_INI");
    if (!path || path->empty()) return "zelk.ini";
    return *path;
}

// A command-line value overwrites the setting, a value from the INI is kept, and the fallback is
// stored only when neither exists. Because the result is written back, load_modules later reads
// the same path that is returned here.
std::string set_fs_path(const char* name, const std::string& value, const char* fallback) {
    if (!value.empty())
        set_setting("fs", name, value);
    else if (!has_setting("fs", name))
        set_setting("fs", name, fallback);
    return get_string("fs", name, fallback);
}

// The separate main path applies to the main slot alone. The others are named after their slot in
// the exefs folder, such as "game/dump/exefs/sdk".
std::string module_file_path(const char* slot_name, const std::string& exefs, const std::string& main) {
    if (std::strcmp(slot_name, "main") == 0 && !main.empty()) return main;
    return (fs::path(exefs) / slot_name).string();
}

// Answers false for a file it cannot open or one shorter than 16 bytes, which leaves the error to
// load_nso_file.
bool is_compressed_nso(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[16] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
    // The flags are little-endian in bytes 12 to 15: 80 00 00 00 gives 0x80, which counts as
    // compressed. The casts come before the shifts so that a high last byte is not shifted into
    // the sign bit of an int.
    uint32_t flags = static_cast<uint32_t>(head[12]) | static_cast<uint32_t>(head[13]) << 8 |
                     static_cast<uint32_t>(head[14]) << 16 | static_cast<uint32_t>(head[15]) << 24;
    return std::memcmp(head, "NSO0", 4) == 0 && (flags & 0x80u) != 0;
}

// Reads the whole file into memory and passes it to load_nso_image. Failures go through
// loader_error, which fills in the message, and the file is closed on each path that opened it.
// The byte buffer lasts only until this returns.
GuestImage* load_nso_file(const std::string& path, const LoadSpec& options, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return loader_error(error, "cannot open %s", path.c_str());
    // Stays -1 when the seek fails, so a failed measurement is refused by the same test as an
    // empty file; the message then shows 0. The upper limit is 2 GiB, inclusive.
    long long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    if (size <= 0 || size > 0x80000000ll) {
        std::fclose(f);
        return loader_error(error, "%s has an unreasonable size (%lld)", path.c_str(), size < 0 ? 0ll : size);
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (got != bytes.size()) return loader_error(error, "short read on %s", path.c_str());
    LoadSpec spec = options;
    // An unnamed spec takes the last part of the path, with either slash as separator: "a/b\main"
    // gives "main".
    if (spec.name.empty()) {
        size_t cut = path.find_last_of("/\\");
        spec.name = cut == std::string::npos ? path : path.substr(cut + 1);
    }
    return load_nso_image(bytes.data(), bytes.size(), spec, error);
}

// Searches the modules in registration order and returns the first definition, so an earlier
// module wins over a later one with the same name. Symbols that a module only imports are not
// defined there and are passed over. A result of 0 means not found. Pass null as except to search
// every module.
uint64_t find_module_export(const char* name, const LiftedModule* except) {
    size_t n = registered_module_count();
    for (size_t i = 0; i < n; ++i) {
        const ImportCache* cache = registered_module(i);
        if (!cache || !cache->module || cache->module == except) continue;
        const LiftedModule* m = cache->module;
        for (int32_t s = 0; s < m->symbol_count; ++s) {
            const LiftedSymbol& sym = m->symbols[s];
            if (sym.defined && sym.name && std::strcmp(sym.name, name) == 0) return sym.value;
        }
    }
    return 0;
}

// The counterpart of link_images for a run in which the game's own rtld does the linking. It takes
// the same loader lock, and its result is true in every case.
bool prepare_rtld_link() {
    std::lock_guard<std::recursive_mutex> lock(loader_mutex());
    protect_unlinked_images();
    return true;
}

void stop_nvn_back_end() {
    nvn::tear_down();
}

// Takes ownership and destroys the device it replaces. Do not pass the device that is already
// current, since it would be destroyed while still stored. A renderer made from the old device has
// to be released before.
void set_current_device(gfx::Device* device) {
    destroy_device(g_device.exchange(device, std::memory_order_acq_rel));
}
gfx::Device* current_device() {
    return g_device.load(std::memory_order_acquire);
}

// Takes ownership like set_current_device; passing null is how the pre-build run drops its
// renderer before the device.
void set_current_renderer(nvn::Renderer* renderer) {
    nvn::destroy_renderer(g_renderer.exchange(renderer, std::memory_order_acq_rel));
}
nvn::Renderer* current_renderer() {
    return g_renderer.load(std::memory_order_acquire);
}

// Leaves the renderer alone, so the caller has to clear that first.
void release_device() {
    gfx::Device* d = g_device.exchange(nullptr, std::memory_order_acq_rel);
    if (d) gfx::shut_down_device(*d);
    delete d;
}

// The lock is held for the whole start, so a second caller waits and then gets true, with its own
// options ignored. After a failed start the flag stays false, and another call goes through the
// steps again.
bool start_runtime(const StartupOptions& options) {
    RuntimeStartState& state = runtime_start_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.started) return true;

    std::string ini = resolve_ini_path(options.ini_path);
    // The INI is read before the log opens, so problems found in it are kept and reported once the
    // log can take them.
    load_ini(ini.c_str());
    open_log(options.log_path ? options.log_path->c_str() : nullptr, LOG_INFO, 1, 0, 1);
    set_build_string(options.build.c_str());
    if (options.build.empty())
        log_message(LOG_INFO, "runtime", "zelk starting (ABI %s)", runtime_abi_string());
    else
        log_message(LOG_INFO, "runtime", "%s starting (ABI %s)", options.build.c_str(), runtime_abi_string());
    // Lines the reader skips would otherwise go unnoticed by the player who wrote them.
    report_ini_problems();
    // The system and indirect calls read their per-thread state in one load only from TLS
    // indices below 64 (Windows): a process that had used those up runs them slower.
    if (uint32_t slow = platform::thread_slots_on_fallback())
        log_message(LOG_WARN, "runtime",
                    "%u of %u thread slots use the system's TLS calls (no TLS index below 64 was free): "
                    "system and indirect calls are slower",
                    slow, platform::kThreadSlotCount);

    // The host sink's line in the run-state description; its close after the end-of-run summary.
    static std::once_flag run_parts;
    // The once flag outlives a failed start, so a repeated attempt does not add the same summary
    // line and end steps twice.
    std::call_once(run_parts, [] {
        add_run_state_line("audio", audio::current_sink_stats_line);
        add_run_end_step(services::shut_down_audio_renderers);
        add_run_end_step(audio::shut_down_host_audio);
    });

    kernel::apply_cpu_limit();
    if (options.host_symbols) {
        size_t count = load_host_symbols();
        if (count)
            log_message(LOG_INFO, "runtime", "host symbols: %zu from the linker map%s%s", count, " ",
                        host_map_path().c_str());
        else
            log_message(
                LOG_INFO, "runtime", "host symbols: %zu from the linker map%s%s", count,
                " (no map next to the exe or in its PDB's folder: host frames show module+offset only)", "");
    }
    if (options.crash_handler) {
        // A run under the test harness records the crash as its verdict (it does nothing otherwise).
        CrashHandlerOptions crash;
        crash.callback = [](const char* report, uint64_t) { tt::tt_on_crash(report); };
        install_crash_handler(crash);
    }
    services::fs::set_boot_step_observer(diag::mark_boot_step);

    bool result = true;
    if (options.guest_memory) {
        const TitleProfile& profile = title_profile();
        // The title's facts are set before init_memory runs, so the profile must have been loaded
        // by then, as run_main does first.
        mem::set_memory_title_facts(mem::MemoryTitleFacts{profile.newer_model == 1, profile.app_memory_size});
        if (mem::init_memory(0, true)) {
            setup_unmapped_access();
        } else {
            log_message(LOG_ERROR, "runtime", "address-space layout could not be reserved");
            // Failure does not return here: the later steps still run, and the false result makes
            // run_main stop with a fatal message.
            result = false;
        }
    }

    kernel::register_svc_handlers();
    kernel::log_spin_yield();
    kernel::start_starvation_guard();

    if (options.kernel_hle) {
        reserve_hle_table();
        services::register_all_services();
        kernel::install_sched_hooks();
        install_movie_replacements();
        log_vcodec_note();
        install_video_decoder_replacements();
        gfx::register_vi_hdr_bodies();
        install_sdk_hooks();
        arm_trace_sites();
    }
    // Device memory that lives in host memory is the graphics back end's, not the game's footprint.
    set_video_memory_source([]() -> uint64_t {
        const gfx::SharedHeapProvider shared = gfx::shared_heap_provider();
        // The provider may be absent and its count may be negative. Both become 0, because a
        // negative number cast to uint64_t would turn into an enormous one: -1 would read as
        // 18446744073709551615 bytes.
        const int64_t bytes = shared ? shared() : 0;
        return bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    });
    if (options.memory_watch) start_memory_watch();
    if (options.watchdog) start_watchdog();

    dump_settings();
    start_fault_watch();
    diag::set_session_logger(play::log_session); // the play layer keeps the session statistics
    start_hitch_log();
    start_soak_sampler();
    start_profiler();
    start_frame_trace();
    tt::start_test_harness();
    start_game_clock();

    state.started = result;
    return result;
}

// Takes the process from the command line to the game's entry function and back. fill_module_table
// must have run, since the module pointers are used from the first lines on. The result is 0 for
// help or version, 2 for a bad argument, and otherwise the low byte of what the game returned;
// fatal errors end the process with 1 instead of returning.
int run_main(int argc, char** argv) {
    load_title_profile();
    const TitleProfile& profile = title_profile();
    {
        const LiftedModule* modules[kModuleSlots] = {};
        for (size_t i = 0; i < kModuleSlots; ++i)
            modules[i] = g_modules[i].module;
        find_frame_update(modules, kModuleSlots, profile.game_base ? profile.game_base : kDefaultGameBase);
    }

    CommandLineParse parsed = parse_command_line(argc, argv);
    // Tested before parsed.ok, so help is printed even beside a bad argument, and it wins over
    // version. Returning here leaves the INI unread and the runtime unstarted.
    if (parsed.help || parsed.version) {
        const std::string build = default_build_string();
        const std::string program = argc > 0 && argv[0] ? std::filesystem::path(argv[0]).filename().string()
                                                        : std::string("Tervalis");
        const std::string text = parsed.help ? usage_text(program, build) : build + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (!parsed.ok) {
        report_unknown_argument(parsed.bad_argument);
        return 2;
    }
    const CommandLine& line = parsed.line;
    choose_prebuild_log(line);

    StartupOptions options;
    options.ini_path = choose_ini_file(line, profile.ini_name);
    options.log_path = line.log;
    options.build = default_build_string();
    if (!start_runtime(options)) boot_fatal("runtime start-up failed (address-space layout)");

    // Applied after start_runtime has loaded the INI, so the command line wins over the file's
    // [boot] lines.
    for (const auto& [key, value] : line.overrides)
        set_setting("boot", key.c_str(), value);
    std::string exefs = set_fs_path("exefs", line.exefs, "game/dump/exefs");
    std::string main_path = set_fs_path("main", line.main, "");
    std::string romfs = set_fs_path("romfs", line.romfs, "game/dump/romfs");
    write_program_id();

    // Does not return when the mode is on. The overrides and paths above are already in the
    // settings by then, while no game window, device or module exists yet.
    if (get_bool("boot", "build_pipelines", false)) run_pipeline_prebuild();
    if (!has_setting("fs", "romfs_files")) set_setting("fs", "romfs_files", kRomfsFileCount);

    const char* label = build_label_for_mask(required_cpu_features());
    log_message(LOG_INFO, "boot", "Tervalis.exe build: %s", label);
    set_game_code_build(label);
    log_message(LOG_INFO, "boot", "CPU: %s", describe_processor().c_str());
    log_message(LOG_INFO, "boot", "power: %s", describe_power().c_str());
    log_message(LOG_INFO, "boot", "%s (update %s): exefs '%s', main '%s', romfs '%s'", profile.display_title,
                profile.update_version, exefs.c_str(), main_path.c_str(), romfs.c_str());

    // This is a report and not a stop: the start goes on without a usable RomFS.
    if (!romfs_path_usable(romfs)) report_romfs_unreadable(romfs);
    // Code mods load before the RomFS image exists, so their early file edits are not too late.
    services::mods::load_code_mods();
    port::register_msg_patch(); // the port layer's message edit, before the prescan closes registration
    services::fs::start_romfs_prescan();

    start_graphics_and_play();
    load_modules();

    if (get_bool("boot", "nvn", true)) {
        prefer_host_symbol("nvnBootstrapLoader");
        // The search covers registered modules, so it has to follow load_modules. When both sides
        // exist, calls to the guest's address reach the host function; if either is missing,
        // nothing is replaced.
        uint64_t guest = find_module_export("nvnBootstrapLoader", nullptr);
        GuestFn host = guest ? find_host_symbol("nvnBootstrapLoader") : nullptr;
        if (guest && host) register_lifted_function(guest, host);
    }

    // "host" links all images here, and a failure is fatal. Any other value leaves the linking to
    // the rtld entered below.
    if (get_string("boot", "link", "rtld") == "host") {
        std::lock_guard<std::recursive_mutex> lock(loader_mutex());
        if (!link_images()) boot_fatal("linking the modules failed (see the log)");
    } else {
        prepare_rtld_link();
    }

    std::string press = get_string("boot", "press", "");
    if (!press.empty()) start_scripted_presses(press);
    if (get_int("boot", "screenshot_at", 0) >= 1) start_screenshot_thread();
    // Zero or a negative number means no time limit.
    int64_t max_seconds = get_int("boot", "max_seconds", 0);
    if (max_seconds >= 1) start_deadline_thread(max_seconds);

    // The setting is in KiB, so the default of 1024 gives 1,048,576 bytes.
    uint64_t stack = static_cast<uint64_t>(get_int("boot", "main_stack_kb", 1024)) * 1024ull;
    uint32_t handle = kernel::become_main_thread(stack, "main");
    if (handle == 0) boot_fatal("cannot create the main thread");

    // A main thread without a guest context is no main thread.
    GuestContext* ctx = current_guest_ctx();
    if (!ctx) boot_fatal("cannot create the main thread");
    // Slot 0 is rtld, and its entry point is the module's base address.
    uint64_t entry = g_modules[0].module->base;
    // Looked up before the call so that a library lifted without this function ends with a message
    // that says what to rebuild.
    if (!find_lifted_function(entry))
        boot_fatal("the lifted rtld has no function at its entry: rebuild the game libraries (config.py "
                   "extra_entries)");

    // These registers are the entry function's arguments, so they are set right before the call.
    // x30 is the link register; 0 there means that no guest code waits for a return.
    ctx->x[0] = 0;
    ctx->x[1] = handle;
    ctx->x[30] = 0;
    log_message(LOG_INFO, "boot", "entering rtld at 0x%llx (x1 = main thread handle 0x%x)",
                static_cast<unsigned long long>(entry), handle);
    call_indirect(ctx, entry);

    uint64_t x0 = ctx->x[0];
    log_message(LOG_INFO, "boot", "the entry function returned (x0 = 0x%llx): ending the process",
                static_cast<unsigned long long>(x0));
    // Only the low byte survives: 0x1FF gives 255, and 0x100 gives 0, which looks like success.
    const int code = static_cast<int>(x0 & 0xFF);
    // The test harness gets the code before the shut-down steps begin. Play stops first, then this
    // thread gives up its kernel identity, and the runtime finishes last.
    tt::tt_set_game_exit_code(code);
    play::stop_play();
    kernel::detach_main_thread();
    finish_runtime();
    return code;
}

} // namespace zelk
