// The set-up's step list for both layouts, the done-check of each step, and
// whether the whole set-up is finished. Everything is recomputed from disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "layout.h"

namespace tervalis::setup {

struct SetupStep {
    std::string id;
    std::string title;
    std::string state; // "running", "done", "todo"
    std::string detail;
    bool operator==(const SetupStep&) const = default;
};

std::vector<SetupStep> setup_steps(const Layout& layout, const std::optional<std::string>& running);
bool setup_done(const Layout& layout);

bool python_env_ok(const Layout& layout);
bool exefs_done(const Layout& layout);
bool lift_done(const Layout& layout);
bool textures_done(const std::filesystem::path& repo);
bool build_up_to_date(const Layout& layout);
bool ini_done(const Layout& layout);
// Empties the cached answer of build_up_to_date (after a package build).
void forget_build_check();

// The id of the first step of the layout's list.
const char* first_step_id(const Layout& layout);
// The title of a step of the layout's list; the id itself for one the list does not have.
std::string step_title(const Layout& layout, const std::string& id);

} // namespace tervalis::setup
