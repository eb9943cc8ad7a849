// Fuzzing the NSO and ELF parsers: every input is loaded into a fixed host arena (so the
// sanitizers can watch it) and, when it loads, linked; the loader state is reset afterwards.
#include "guest/module_loader.h"
#include "guest/module_loader_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
constexpr uint64_t kArenaSize = 8 << 20;
uint8_t* arena() {
    static uint8_t* a = static_cast<uint8_t*>(std::aligned_alloc(0x10000, kArenaSize));
    return a;
}
} // namespace

// The fuzz build's placement: the arena stands in for guest memory.
namespace zelk::loader {
bool place_image(GuestImage* img, std::string* error) {
    uint64_t a = reinterpret_cast<uintptr_t>(arena());
    if (img->base != a || img->span > kArenaSize) {
        loader_error(error, "cannot reserve 0x%llx bytes at 0x%llx for %s (range in use)",
                     (unsigned long long)img->span, (unsigned long long)img->base, img->name.c_str());
        return false;
    }
    std::memset(arena(), 0, img->span);
    return true;
}
void release_image(GuestImage*) {}
void protect_image(GuestImage*) {}
} // namespace zelk::loader

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelk::LoadSpec spec;
    spec.name = "fuzz";
    spec.load_address = reinterpret_cast<uintptr_t>(arena());
    spec.max_span = kArenaSize;
    // Exact-size copy: a read past the input is caught.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    std::memcpy(copy, data, size);
    std::string error;
    bool nso = size >= 4 && std::memcmp(copy, "NSO0", 4) == 0;
    zelk::GuestImage* img =
        nso ? zelk::load_nso_image(copy, size, spec, &error) : zelk::load_elf_image(copy, size, spec, &error);
    if (img) {
        zelk::link_images();
        zelk::describe_address(img->base + 0x10);
        zelk::find_guest_symbol("main");
    } else if (error.empty()) {
        std::abort(); // a refusal always says why
    }
    std::free(copy);
    zelk::loader::forget_images_for_testing();
    return 0;
}
