/*
 * Encodes tightly packed RGBA8 pixels to PNG files through libpng, one variant keeping alpha and
 * the other dropping it. Both encode into a temporary file, flush and close it, and only then
 * rename it to the wanted path, so each disk error is seen before the real name is touched. The
 * libpng objects and the open file sit in one owner object, which lets every early return release
 * them. The first variant reports failures to the log, the second through an error string for its
 * caller.
 */
#include "gfx/output/picture/png_file.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/log.h"

namespace zelk::gfx {

namespace {
// Owns the libpng structs and the file of one write. The members are filled in step by step, and
// the destructor releases whatever exists by then, so a return after any failed step leaks
// nothing. Code that closes the file itself must set `file` to null, or it would be closed twice.
struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* file = nullptr;
    ~PngWrite() {
        // The info struct can still be missing when its creation failed, and libpng accepts a null
        // info argument for that case.
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
        if (file) std::fclose(file);
    }
};
// Pictures are written beside their name and renamed into place once whole: a process stopped
// halfway (a SIGTERM during a photo) leaves no empty or cut PNG under the real name.
std::string temp_of(const std::string& path) {
    return path + ".tmp";
}
// Last step of both writers, to be called after the file is closed. On failure the temporary file
// is deleted and `why`, when given, receives the system's reason.
bool put_in_place(const std::string& tmp, const std::string& path, std::string* why) {
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (!ec) return true;
    std::remove(tmp.c_str());
    if (why) *why = ec.message();
    return false;
}
bool encode_rgba(PngWrite& w, const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height);
} // namespace

bool save_png(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height) {
    if (!rgba || width == 0 || height == 0) return false;
    const std::string tmp = temp_of(path);
    {
        // The inner block ends the life of the libpng structs before the rename below.
        PngWrite w;
        w.file = std::fopen(tmp.c_str(), "wb");
        if (!w.file) {
            log_message(LOG_ERROR, "gfx", "cannot write %s", tmp.c_str());
            return false;
        }
        // Encoding only hands bytes to the stdio buffer at times, so the flush is what shows a
        // full disk as a failure here.
        if (!encode_rgba(w, path, rgba, width, height) || std::fflush(w.file) != 0) {
            std::remove(tmp.c_str());
            return false;
        }
        // Closing by hand gives access to the result, which the destructor drops. The pointer is
        // nulled at once so that the destructor leaves it alone.
        const int closed = std::fclose(w.file);
        w.file = nullptr;
        if (closed != 0) {
            std::remove(tmp.c_str());
            log_message(LOG_ERROR, "gfx", "cannot write %s", tmp.c_str());
            return false;
        }
    }
    std::string why;
    if (put_in_place(tmp, path, &why)) return true;
    log_message(LOG_ERROR, "gfx", "cannot put %s in place: %s", path.c_str(), why.c_str());
    return false;
}

namespace {
// Fills `w` but frees nothing: the structs stay with the caller's object, which cleans up after
// success and failure alike.
bool encode_rgba(PngWrite& w, const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height) {
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!w.png) return false;
    w.info = png_create_info_struct(w.png);
    if (!w.info) return false;
    // libpng reports errors by jumping back to this point, where setjmp then returns non-zero. It
    // has to come before the first call that can fail, and no object with a destructor may be
    // created between here and the end, since the jump would skip it.
    if (setjmp(png_jmpbuf(w.png))) {
        log_message(LOG_ERROR, "gfx", "PNG encoding of %s failed", path.c_str());
        return false;
    }
    png_init_io(w.png, w.file);
    png_set_IHDR(w.png, w.info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Level 1 and unfiltered rows trade file size for speed. The RGB variant keeps libpng's
    // defaults.
    png_set_compression_level(w.png, 1);
    png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(w.png, w.info);
    for (uint32_t y = 0; y < height; ++y)
        png_write_row(w.png, const_cast<png_bytep>(rgba + static_cast<size_t>(y) * width * 4));
    png_write_end(w.png, nullptr);
    return true;
}
} // namespace

bool save_png_rgb(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height,
                  std::string* error) {
    const std::string tmp = temp_of(path);
    auto fail = [&](const char* step, const char* why) {
        if (error) *error = std::string(step) + " failed (" + why + ")";
        std::remove(tmp.c_str());
        return false;
    };
    // An empty image is turned away before anything is opened and reads as "png_set_IHDR failed
    // (empty image)".
    if (!rgba || width == 0 || height == 0) return fail("png_set_IHDR", "empty image");
    // Holds one packed RGB row, 5760 bytes for a width of 1920, and is reused for all rows. It is
    // made before setjmp so that an error jump cannot skip its destructor.
    std::vector<uint8_t> row(size_t(width) * 3);
    {
        PngWrite w;
        w.file = std::fopen(tmp.c_str(), "wb");
        if (!w.file) return fail("fopen", std::strerror(errno));
        w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (!w.png) return fail("png_create_write_struct", "out of memory");
        w.info = png_create_info_struct(w.png);
        if (!w.info) return fail("png_create_info_struct", "out of memory");
        // Names the stage an error jump came from. The pointer is volatile because it changes
        // after setjmp, and an ordinary local would have an indeterminate value after the jump.
        const char* volatile step = "png_init_io";
        if (setjmp(png_jmpbuf(w.png))) return fail(step, "libpng error");
        png_init_io(w.png, w.file);
        step = "png_write_info";
        png_set_IHDR(w.png, w.info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(w.png, w.info);
        step = "png_write_row";
        for (uint32_t y = 0; y < height; ++y) {
            const uint8_t* src = rgba + size_t(y) * width * 4;
            for (uint32_t x = 0; x < width; ++x)
                std::memcpy(&row[size_t(x) * 3], src + size_t(x) * 4, 3);
            png_write_row(w.png, row.data());
        }
        step = "png_write_end";
        png_write_end(w.png, nullptr);
        if (std::fflush(w.file) != 0) return fail("fflush", std::strerror(errno));
        const int closed = std::fclose(w.file);
        w.file = nullptr;
        if (closed != 0) return fail("fclose", std::strerror(errno));
    }
    std::string why;
    if (!put_in_place(tmp, path, &why)) {
        if (error) *error = "rename failed (" + why + ")";
        return false;
    }
    return true;
}

} // namespace zelk::gfx
