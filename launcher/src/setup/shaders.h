// The set-up step that translates the game's shaders to SPIR-V: extraction,
// one batch translation (retried with one job), the crash count, the lighting
// shader edit, and the records that let a later run skip what is current.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "layout.h"
#include "setup/json_record.h"
#include "setup/step_child.h"

namespace tervalis::setup {

inline constexpr uint64_t kTranslatorVersion = 4;

std::filesystem::path shader_dir(const Layout& layout);
std::filesystem::path shader_setup_path(const Layout& layout);
std::filesystem::path corpus_dir(const Layout& layout);
std::filesystem::path edited_dir(const Layout& layout);
std::filesystem::path edit_stamp_path(const Layout& layout);
std::filesystem::path extract_corpus_script(const Layout& layout);
std::filesystem::path lighting_edit_script(const Layout& layout);

// "size:seconds", or "" when the file's metadata cannot be read.
std::string file_stamp(const std::filesystem::path& path);
bool intel_shaders_wanted(const std::filesystem::path& game_dir);
// Lines of results.tsv after the header whose fifth field is exactly "crash".
uint64_t count_crashed(std::string_view results);

record corpus_record(const Layout& layout);
record shader_record(const Layout& layout, uint64_t crashed, bool intel);
record edit_stamp_expected(const Layout& layout);

Command translator_command(const Layout& layout, bool intel, uint32_t jobs);
bool shaders_done(const Layout& layout);
bool lighting_edit_done(const Layout& layout);
Outcome translate_shaders(SetupContext& context, const Layout& layout, uint32_t jobs,
                          const std::filesystem::path& cwd);

} // namespace tervalis::setup
