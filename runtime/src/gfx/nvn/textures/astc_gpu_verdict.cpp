/*
 * Stores the self-test outcome as four text lines: a fixed header, the GPU, the runtime build and
 * the verdict. Reader and writer build the GPU and build lines with the same helpers, so a stored
 * verdict counts only while both still match exactly. Every mismatch ends in a default result with
 * known false.
 */
#include "gfx/nvn/textures/astc_gpu_verdict.h"

#include "core/build_info.h"
#include "core/config.h"
#include "core/settings_file.h"

#include <filesystem>
#include <sstream>

namespace zelk::nvn {
namespace {

// Compared in full on reading, so editing this text discards the verdicts already stored.
constexpr const char* kHeader = "# GPU ASTC self-test verdict (delete this file to run the test again)";

// One line each: what a remembered verdict stands for can never span lines.
std::string one_line(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

std::string runtime_build() {
    const char* b = build_string();
    return one_line(b && *b ? b : default_build_string());
}

} // namespace

std::string astc_verdict_path() {
    const std::string cache = get_string("nvn", "pipeline_cache", "pipeline_cache.bin");
    if (cache.empty()) return {};
    return (std::filesystem::path(cache).parent_path() / "astc_gpu_self_test.txt").string();
}

AstcVerdict read_astc_verdict(const std::string& path, const std::string& gpu) {
    AstcVerdict v;
    std::string text, why;
    bool missing = false;
    if (path.empty() || !read_settings_text(path, &text, &missing, &why) || missing) return v;
    std::istringstream in(text);
    std::string header, gpu_line, runtime_line, verdict;
    // The short-circuit order is what reads the lines in sequence; each getline must stay ahead of
    // the comparison that uses its line.
    if (!std::getline(in, header) || header != kHeader || !std::getline(in, gpu_line) ||
        gpu_line != "gpu " + one_line(gpu) || !std::getline(in, runtime_line) ||
        runtime_line != "runtime " + runtime_build() || !std::getline(in, verdict))
        return v;
    if (verdict == "passed") {
        v.known = v.passed = true;
    } else if (verdict.rfind("failed: ", 0) == 0 && verdict.size() > 8) {
        // At least one character must follow the eight of the prefix: "failed: x" gives the reason
        // "x", a bare "failed: " stays unknown.
        v.known = true;
        v.reason = verdict.substr(8);
    }
    return v;
}

bool write_astc_verdict(const std::string& path, const std::string& gpu, bool passed,
                        const std::string& reason) {
    if (path.empty()) return false;
    const std::string text = std::string(kHeader) + "\ngpu " + one_line(gpu) + "\nruntime " +
                             runtime_build() + "\n" +
                             (passed ? std::string("passed") : "failed: " + one_line(reason)) + "\n";
    return replace_file_text(path, text, nullptr);
}

} // namespace zelk::nvn
