#pragma once
// SPIR-V fixtures made at test time by the real tools (glslangValidator, spirv-as) and checked
// by SPIRV-Tools' validator; a failure message carries the module's disassembly. Tests that
// include this link SPIRV-Tools (see runtime/tests/gfx/spirv/CMakeLists.txt).
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <spirv-tools/libspirv.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/run_command.h"

namespace qorn_test {

// SPIR-V 1.3 (Vulkan 1.1) and 1.5 (Vulkan 1.2): the two versions every fixture is made in; 1.0
// (Vulkan 1.0) for what depends on the storage classes and interfaces of the oldest modules.
enum class SpvEnv { v13, v15, v10 };

inline const char* vulkan_env_name(SpvEnv env) {
    return env == SpvEnv::v10 ? "vulkan1.0" : env == SpvEnv::v13 ? "vulkan1.1" : "vulkan1.2";
}
inline const char* spv_env_name(SpvEnv env) {
    return env == SpvEnv::v10 ? "spv1.0" : env == SpvEnv::v13 ? "spv1.3" : "spv1.5";
}
inline spv_target_env spv_target(SpvEnv env) {
    return env == SpvEnv::v10   ? SPV_ENV_VULKAN_1_0
           : env == SpvEnv::v13 ? SPV_ENV_VULKAN_1_1
                                : SPV_ENV_VULKAN_1_2;
}

// One scratch folder a test process, removed when the process ends normally.
inline std::filesystem::path kit_dir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() /
                 ("zelk_spirv_kit_" + std::to_string(zelk::platform::process_id()));
        std::filesystem::create_directories(d);
        remove_at_exit(d);
        return d;
    }();
    return dir;
}

inline std::vector<uint32_t> read_words(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> words(bytes.size() / 4);
    if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline void write_words(const std::filesystem::path& path, const std::vector<uint32_t>& words) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), words.size() * 4);
}

// GLSL of a stage ("vert", "frag", "comp", "geom") compiled for the version; empty on failure
// (the compiler's text goes into the test's failure message).
inline std::vector<uint32_t> glsl(const std::string& source, const char* stage, SpvEnv env) {
    static int serial = 0;
    const auto base = kit_dir() / ("s" + std::to_string(serial++));
    const auto src = base.string() + "." + stage, out = base.string() + ".spv";
    write_text(src, source);
    int status = 0;
    const std::string text = run(std::string("glslangValidator --target-env ") + vulkan_env_name(env) +
                                     " -o " + out + " " + src + " 2>&1",
                                 &status);
    EXPECT_EQ(status, 0) << text << source;
    return status == 0 ? read_words(out) : std::vector<uint32_t>{};
}

// SPIR-V assembly for the version.
inline std::vector<uint32_t> assemble(const std::string& text, SpvEnv env) {
    static int serial = 0;
    const auto base = kit_dir() / ("a" + std::to_string(serial++));
    const auto src = base.string() + ".spvasm", out = base.string() + ".spv";
    write_text(src, text);
    int status = 0;
    const std::string said = run(std::string("spirv-as --preserve-numeric-ids --target-env ") +
                                     spv_env_name(env) + " -o " + out + " " + src + " 2>&1",
                                 &status);
    EXPECT_EQ(status, 0) << said << text;
    return status == 0 ? read_words(out) : std::vector<uint32_t>{};
}

inline std::string disassemble(const std::vector<uint32_t>& words) {
    spv_context ctx = spvContextCreate(SPV_ENV_UNIVERSAL_1_6);
    spv_text text = nullptr;
    spv_diagnostic diag = nullptr;
    std::string out;
    if (spvBinaryToText(ctx, words.data(), words.size(), SPV_BINARY_TO_TEXT_OPTION_NO_HEADER, &text, &diag) ==
        SPV_SUCCESS)
        out.assign(text->str, text->length);
    else
        out = diag ? diag->error : "(cannot disassemble)";
    spvTextDestroy(text);
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    return out;
}

// Empty when the validator accepts the module for the version; else its message and the text.
inline std::string validate(const std::vector<uint32_t>& words, SpvEnv env) {
    spv_context ctx = spvContextCreate(spv_target(env));
    spv_const_binary_t binary{words.data(), words.size()};
    spv_diagnostic diag = nullptr;
    std::string out;
    if (spvValidate(ctx, &binary, &diag) != SPV_SUCCESS)
        out = std::string(diag ? diag->error : "invalid") + "\n" + disassemble(words);
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    return out;
}

#define EXPECT_VALID_SPIRV(words, env) EXPECT_EQ(::qorn_test::validate(words, env), "")

// The instructions of a disassembly that hold `needle`, one per line.
inline std::string lines_with(const std::string& text, const std::string& needle) {
    std::string out, line;
    for (char c : text) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.find(needle) != std::string::npos) out += line.substr(line.find_first_not_of(' ')) + "\n";
        line.clear();
    }
    return out;
}

} // namespace qorn_test
