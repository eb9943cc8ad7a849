// Album photos: the demo hands "caps:su" command 203 a 1280x720 RGBA picture (four coloured
// quadrants) in a type-A buffer and checks the album entry the service sends back. A buffer too
// small for the size code is refused with an all-zero entry.
#include "demo_picture.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kWidth = 1280, kHeight = 720;
constexpr uint64_t kPhotoBytes = uint64_t(kWidth) * kHeight * 4;
constexpr uint64_t kPhotoAt = 0x200000; // above the demo's usual 2 MiB heap

bool ok(const DemoReply& r) {
    return r.svc == 0 && r.result == 0;
}

} // namespace

uint32_t run_picture_demo(GuestContext* ctx, uint32_t sm, const DemoServices& s, uint64_t heap,
                          uint64_t heap_size) {
    // The photo needs 3.5 MiB: the heap grows for it (SetHeapSize keeps its base).
    const uint64_t grown = (kPhotoAt + kPhotoBytes + 0x1FFFFF) & ~uint64_t(0x1FFFFF);
    if (s.svc(ctx, 0x01, {0, grown}) != 0) return 220;
    auto* px = reinterpret_cast<uint8_t*>(heap + kPhotoAt);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            uint8_t* p = px + (uint64_t(y) * kWidth + x) * 4;
            const bool right = x >= kWidth / 2, bottom = y >= kHeight / 2;
            p[0] = !right && !bottom ? 255 : 0;
            p[1] = right && !bottom ? 255 : 0;
            p[2] = !right && bottom ? 255 : 0;
            p[3] = 255;
        }
    uint32_t result = 0;
    const uint32_t caps = s.get_service(ctx, sm, "caps:su", result);
    uint32_t failed = 0;
    uint64_t size = 0;
    uint32_t year = 0, month = 0, day = 0;
    if (result != 0 || caps == 0) failed = 221;
    if (!failed) {
        // Input: size code 0 (1280 x 720), then the report option at byte 64.
        std::vector<uint32_t> in(18, 0);
        in[16] = 0x5;
        DemoReply r = s.call(ctx, caps, 203, in, {{heap + kPhotoAt, kPhotoBytes}}, {});
        if (!ok(r))
            failed = 222;
        else {
            std::memcpy(&size, r.words, 8);
            const auto* b = reinterpret_cast<const uint8_t*>(r.words);
            year = uint32_t(b[16]) | uint32_t(b[17]) << 8;
            month = b[18];
            day = b[19];
            if (size < 1000)
                failed = 223;
            else if (b[24] != 1 || b[31] != 1 || year < 2020 || month < 1 || month > 12 || day < 1)
                failed = 224;
        }
    }
    if (!failed) {
        // Size code 1 asks for 1920 x 1080: this buffer is too small, nothing is saved.
        std::vector<uint32_t> in(18, 0);
        in[0] = 1;
        DemoReply r = s.call(ctx, caps, 203, in, {{heap + kPhotoAt, kPhotoBytes}}, {});
        if (!ok(r)) failed = 225;
        for (int i = 0; i < 8 && !failed; ++i)
            if (r.words[i] != 0) failed = 225;
    }
    if (caps) s.svc(ctx, 0x16, {caps});
    if (s.svc(ctx, 0x01, {0, heap_size}) != 0 && !failed) failed = 226;
    if (failed) return failed;
    char line[256];
    std::snprintf(line, sizeof line,
                  "demo: picture: caps:su saved a %ux%u album photo (%llu bytes, dated %04u-%02u-%02u); a "
                  "photo too small "
                  "for its size code was refused with an empty entry",
                  kWidth, kHeight, static_cast<unsigned long long>(size), year, month, day);
    s.print(ctx, line);
    return 0;
}
