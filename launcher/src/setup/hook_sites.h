// Hook sites that mods ship as ".sites" files: checked against the game's main
// module, merged into the list the recompile takes (QORN_SITES), and compared
// with what the last recompile and the built executable carry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "layout.h"
#include "result.h"

namespace tervalis::setup {

inline constexpr uint64_t kMainBase = 0x7100000000;

struct ModSite {
    std::string origin; // "<mod>/exefs/<file>:<line>"
    std::string kind;   // "inline", "midhook", "entryhook"
    uint64_t address = 0;
    bool operator==(const ModSite&) const = default;
};

struct SitesList {
    std::optional<std::string> build_id;
    std::vector<std::pair<std::string, uint64_t>> entries;
};

struct MainFacts {
    std::string build_id; // 64 upper-case hex digits
    uint64_t code_begin = 0;
    uint64_t code_end = 0;
};

// Leading "0x" prefixes, then "0X" ones, removed; then hex with an optional "+".
std::optional<uint64_t> parse_site_address(std::string_view word);
std::optional<MainFacts> read_main_facts(const std::filesystem::path& main);
std::optional<SitesList> load_sites_list(const std::filesystem::path& path);

Result<std::vector<ModSite>> merge_mod_sites(const Layout& layout);
// The merged list's text for main.sites' text and the sites it lacks.
std::string merged_sites_text(std::string_view main_text, const SitesList& main_list,
                              const std::vector<ModSite>& sites);
Result<std::filesystem::path> prepare_lift_sites(const Layout& layout, const std::vector<ModSite>& sites);
std::optional<std::string> mod_sites_error(const Layout& layout);
std::vector<std::string> mods_with_new_sites(const Layout& layout);
bool exe_done(const Layout& layout);
std::string origin_mod(const std::string& origin);

std::filesystem::path repo_main_sites(const std::filesystem::path& repo);

} // namespace tervalis::setup
