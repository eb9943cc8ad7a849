// zstd for the Windows build: Debian has no mingw libzstd, so every call answers with an
// error (callers then report the file or frame as unreadable; nothing reads garbage).
#include <zstd.h>
#include <zstd_errors.h>

namespace {
constexpr size_t kError = static_cast<size_t>(-ZSTD_error_GENERIC);
struct Absent {};
} // namespace

extern "C" {
unsigned ZSTD_isError(size_t code) {
    return code > static_cast<size_t>(-ZSTD_error_maxCode);
}
size_t ZSTD_compressBound(size_t size) {
    return size + (size >> 8) + 64;
}
size_t ZSTD_compress(void*, size_t, const void*, size_t, int) {
    return kError;
}
size_t ZSTD_decompress(void*, size_t, const void*, size_t) {
    return kError;
}
unsigned long long ZSTD_getFrameContentSize(const void*, size_t) {
    return ZSTD_CONTENTSIZE_ERROR;
}
ZSTD_CCtx* ZSTD_createCCtx(void) {
    return nullptr;
}
size_t ZSTD_freeCCtx(ZSTD_CCtx*) {
    return 0;
}
size_t ZSTD_compressCCtx(ZSTD_CCtx*, void*, size_t, const void*, size_t, int) {
    return kError;
}
size_t ZSTD_CCtx_setParameter(ZSTD_CCtx*, ZSTD_cParameter, int) {
    return kError;
}
size_t ZSTD_compress2(ZSTD_CCtx*, void*, size_t, const void*, size_t) {
    return kError;
}
ZSTD_DStream* ZSTD_createDStream(void) {
    return nullptr;
}
size_t ZSTD_freeDStream(ZSTD_DStream*) {
    return 0;
}
size_t ZSTD_decompressStream(ZSTD_DStream*, ZSTD_outBuffer*, ZSTD_inBuffer*) {
    return kError;
}
const char* ZSTD_getErrorName(size_t) {
    return "zstd is not part of this build";
}
}
