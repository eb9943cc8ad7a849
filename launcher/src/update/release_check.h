// The release check: the release host's latest release, its package for this
// system with the published checksum, and whether it is newer than the
// running launcher.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_read.h"
#include "result.h"

namespace tervalis::update {

struct Release {
    std::string version, name, notes, page, asset_name, asset_url;
    uint64_t size = 0;
    std::string sha256;
    bool operator==(const Release&) const = default;
};

using Version = std::array<uint64_t, 3>;

std::optional<Version> parse_version(std::string_view text);
// Both parse and the latest is greater, major first.
bool is_newer(std::string_view latest, std::string_view current);

// The eight members in their order.
ojson release_to_json(const Release& release);
// From the page's record (every member present, as the router checked).
Release release_from_json(const ojson& record);
// The release host's answer read into a Release; the package is the first
// asset named "Tervalis-" or "qorn-recomp-" ... `asset_suffix`.
Release release_from_answer(const ojson& answer, std::string_view asset_suffix);

// {"current", "latest", "newer", "package"}, or one sentence. Blocks for the request.
Result<ojson> fetch_latest_release(const std::string& current, bool package);

// The version the check counts as running: QORN_LAUNCHER_PRETEND_VERSION
// when it is set and parses, else the launcher's own.
std::string running_version();

} // namespace tervalis::update
