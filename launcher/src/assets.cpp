/*
 * Answers page requests from the table of compressed files. serve_asset cuts the request down to a
 * path, looks it up, unpacks the whole file into memory and picks the content type by extension.
 * Nothing is cached, so each request unpacks its file again.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <array>

namespace tervalis {

const Asset* find_asset(std::string_view path) {
    // Paths must match exactly, including case and the leading slash. The result points into the
    // table itself.
    for (const Asset& a : embedded_assets())
        if (a.path == path) return &a;
    return nullptr;
}

Result<std::string> decompress_asset(const Asset& asset) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return Result<std::string>::failure("out of memory");
    std::string out;
    size_t avail_in = asset.size;
    const uint8_t* next_in = asset.data;
    std::array<uint8_t, 65536> chunk;
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // A full chunk means another round; only the bytes written are appended. A file of 150000
    // bytes can arrive as 65536, 65536 and 18928.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t avail_out = chunk.size();
        uint8_t* next_out = chunk.data();
        r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    }
    // Released before the result is examined, so the failure return does not leak it.
    BrotliDecoderDestroyInstance(state);
    // The whole input was given at the start, so a decoder that still asks for more has met
    // truncated data, which counts as damaged too.
    if (r != BROTLI_DECODER_RESULT_SUCCESS)
        return Result<std::string>::failure("the built-in file " + std::string(asset.path) + " is damaged");
    return out;
}

std::string asset_mime_type(std::string_view path) {
    struct Row {
        std::string_view ext, type;
    };
    static constexpr Row kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
        {".ico", "image/x-icon"},
    };
    // The size test comes first because the subtraction would wrap for a path shorter than the
    // extension.
    for (const Row& row : kTypes)
        if (path.size() >= row.ext.size() && path.substr(path.size() - row.ext.size()) == row.ext)
            return std::string(row.type);
    return "application/octet-stream";
}

ServedFile serve_asset(std::string_view request_path) {
    // Without a query or fragment the result is npos and substr keeps the whole path. "/?a=1"
    // becomes "/" and so the index page.
    const size_t cut = request_path.find_first_of("?#");
    std::string_view path = request_path.substr(0, cut);
    if (path.empty() || path == "/") path = "/index.html";
    const Asset* asset = find_asset(path);
    if (!asset) return {404, "text/plain; charset=utf-8", "not found"};
    auto bytes = decompress_asset(*asset);
    if (!bytes) return {500, "text/plain; charset=utf-8", bytes.error()};
    return {200, asset_mime_type(path), std::move(bytes.value())};
}

} // namespace tervalis
