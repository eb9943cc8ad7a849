// The page's files, built into the program: each a path and its bytes
// compressed with brotli, made from the front-end build at compile time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace tervalis {

struct Asset {
    std::string_view path; // "/index.html", "/assets/index-<hash>.js", ...
    const unsigned char* data;
    size_t size;
};

// The table generated from the front-end's build output.
std::span<const Asset> embedded_assets();
const Asset* find_asset(std::string_view path);

Result<std::string> decompress_asset(const Asset& asset);
std::string asset_mime_type(std::string_view path);

struct ServedFile {
    int status = 200; // 200, or 404 for a path that is not in the table
    std::string content_type;
    std::string body;
};

// What the shell answers for a page request; "/" is the page itself. Any
// query or fragment is ignored.
ServedFile serve_asset(std::string_view request_path);

} // namespace tervalis
