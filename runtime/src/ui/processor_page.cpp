/*
 * Draws the menu page about the processor and writes the same kind of details to the log. While
 * the page is drawn, the process and its threads are sampled at a limited rate into one shared
 * state behind a mutex. The page and the log writer each copy that state out under the lock and
 * then work on the copy. The log writer takes no sample of its own, so it reports what the page
 * measured last.
 */
#include "ui/processor_page.h"

#include "core/build_info.h"
#include "core/host_cpu.h"
#include "core/log.h"
#include "diag/processor_load.h"
#include "kernel/console_core_model.h"
#include "ui/menu_slots.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace zelk::ui {
namespace {

// The least time between two samples, in seconds. Frames in between show the stored sample again.
constexpr double kResampleSeconds = 0.5;
constexpr size_t kThreadRows = 10;
// The figures labelled GB are divided by 1024 three times, so 17179869184 bytes read as 16.0.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The last sample and its time on ImGui's clock, all guarded by lock. A negative sampled_at means
// that nothing has been sampled yet.
struct PageState {
    std::mutex lock;
    diag::LoadSample load;
    std::vector<diag::ThreadLoad> threads;
    double sampled_at = -1;
};
PageState& page() {
    static PageState p;
    return p;
}

// The translated text is itself the format string, so a translation must keep the same conversions
// in the same order as the key.
void text_line(const char* fmt_key, auto... args) {
    ImGui::Text(translate(fmt_key), args...);
}

void draw_console_cores() {
    kernel::ConsoleCoreModel m = kernel::console_core_model();
    if (!m.enabled) {
        ImGui::TextWrapped("%s",
                           translate("The game's console cores: not pinned (fewer hardware threads than "
                                     "console cores, or [sched] console_cores = 0)."));
        return;
    }
    uint64_t mask = 0;
    // Joins the masks of the cores into one set of hardware threads: 0x3 and 0xC give 0xF, which
    // is threads 0 to 3. At most 16 masks are read.
    for (int i = 0; i < std::min(m.core_count, 16); ++i)
        mask |= m.core_masks[i];
    ImGui::TextWrapped(translate("The game's %d console cores: hardware threads %s (%s)"), m.core_count,
                       diag::hardware_thread_list(mask).c_str(),
                       translate(m.soft ? "preferred, may move" : "pinned"));
}

// Without rows nothing is drawn, not even the hint below the table.
void draw_thread_table(const std::vector<diag::ThreadLoad>& rows) {
    if (rows.empty()) return;
    if (ImGui::BeginTable("cputhreads", 3,
                          ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg |
                              ImGuiTableFlags_BordersInnerV)) {
        ImGui::TableSetupColumn(translate("Busiest threads"), ImGuiTableColumnFlags_WidthStretch, 0.56f);
        ImGui::TableSetupColumn(translate("% of one thread"), ImGuiTableColumnFlags_WidthStretch, 0.22f);
        ImGui::TableSetupColumn(translate("Ideal processor"), ImGuiTableColumnFlags_WidthStretch, 0.22f);
        ImGui::TableHeadersRow();
        for (const diag::ThreadLoad& t : rows) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(t.name.c_str());
            ImGui::TableNextColumn();
            // The test uses the exact value and the text a rounded one, so 89.6 reads as 90% but
            // is not coloured.
            if (t.percent >= 90)
                ImGui::TextColored(ImVec4(1.0f, 0.66f, 0.26f, 1.0f), "%.0f%%", t.percent);
            else
                ImGui::Text("%.0f%%", t.percent);
            ImGui::TableNextColumn();
            // A negative number means that no ideal processor is known for the thread.
            if (t.ideal_processor < 0)
                ImGui::TextUnformatted("-");
            else
                ImGui::Text("%d", t.ideal_processor);
        }
        ImGui::EndTable();
    }
    ImGui::TextWrapped(
        "%s",
        translate("A thread near 100% is busy all the time: it sets the frame rate whatever the GPU does."));
}

} // namespace

void draw_processor_page() {
    ImGui::TextUnformatted(translate("CPU"));
    PageState& p = page();
    diag::LoadSample load;
    std::vector<diag::ThreadLoad> threads;
    {
        // The lock must be released before the button at the end of the page, because
        // write_cpu_details takes the same mutex and std::mutex cannot be locked twice by one
        // thread. That is why the values are copied out inside this block.
        std::lock_guard<std::mutex> lock(p.lock);
        double now = ImGui::GetTime();
        // The first frame samples at once, later ones only after more than half a second.
        if (p.sampled_at < 0 || now - p.sampled_at > kResampleSeconds) {
            p.load = diag::sample_process_load();
            p.threads = diag::sample_thread_load(kThreadRows);
            p.sampled_at = now;
        }
        load = p.load;
        threads = p.threads;
    }
    const HostCpuInfo& cpu = host_cpu_info();
    ImGui::TextWrapped("%s", cpu.brand.empty() ? translate("Unknown processor") : cpu.brand.c_str());
    // Stays empty if neither kind of core is counted, so the line below then reads for example "8
    // cores, 16 threads".
    char split[128] = "";
    if (cpu.performance_cores || cpu.efficiency_cores)
        std::snprintf(split, sizeof split, translate(" (%d performance with %d threads, %d efficiency)"),
                      cpu.performance_cores, cpu.performance_threads, cpu.efficiency_cores);
    // The raw values are in MHz and KiB: 3700 is shown as 3.70 GHz and 32768 as 32.0 MB.
    ImGui::TextWrapped(
        translate("%d cores%s, %d threads; base clock %.2f GHz; L2 %.1f MB, L3 %.1f MB; %.1f GB of memory"),
        cpu.cores, split, cpu.threads, cpu.base_mhz / 1000.0, cpu.l2_kib / 1024.0, cpu.l3_kib / 1024.0,
        static_cast<double>(cpu.ram_bytes) / kGiB);
    const char* build = game_code_build();
    ImGui::TextWrapped(translate("Instruction sets: %s. Game code build: %s."),
                       instruction_sets_text(cpu).c_str(), build ? build : translate("not reported"));
    draw_console_cores();
    // Until a sample is valid the page says that it is measuring, instead of showing figures that
    // mean nothing.
    if (load.valid) {
        text_line("Load: the game %.0f%% of the CPU (%.1f threads busy), all programs %.0f%%",
                  load.cpu_percent, load.threads_busy, load.all_programs_percent);
        text_line("Memory: the game %.2f GB in use, %.2f GB committed; %.1f of %.1f GB free",
                  static_cast<double>(load.working_set) / kGiB, static_cast<double>(load.committed) / kGiB,
                  static_cast<double>(load.free_memory) / kGiB, static_cast<double>(cpu.ram_bytes) / kGiB);
    } else {
        ImGui::TextUnformatted(translate("Load: measuring..."));
    }
    draw_thread_table(threads);
    if (action_row(translate("Write the CPU details to the log"),
                   translate("Writes the processor details to Tervalis.log, for a bug report."))) {
        write_cpu_details();
        show_menu_status(translate("CPU details written to the log."), 4.0);
    }
}

void write_cpu_details() {
    const char* build = game_code_build();
    log_text(LOG_INFO, "cpu", "processor details", describe_processor().c_str());
    log_message(LOG_INFO, "cpu", "game code build: %s", build ? build : "not reported");
    diag::LoadSample load;
    std::vector<diag::ThreadLoad> threads;
    {
        // Held only for the copy, so that the log is written without blocking the page.
        std::lock_guard<std::mutex> lock(page().lock);
        load = page().load;
        threads = page().threads;
    }
    if (load.valid)
        log_message(LOG_INFO, "cpu",
                    "load: %.0f%% of the CPU (%.1f threads busy), all programs %.0f%%; %.2f GB in use",
                    load.cpu_percent, load.threads_busy, load.all_programs_percent,
                    static_cast<double>(load.working_set) / kGiB);
    // The first row is reported as the busiest, so this relies on the order in which
    // sample_thread_load returns the threads.
    if (!threads.empty())
        log_message(LOG_INFO, "cpu", "busiest thread: %s (%u), %.0f%% of one thread", threads[0].name.c_str(),
                    threads[0].thread_id, threads[0].percent);
}

} // namespace zelk::ui
