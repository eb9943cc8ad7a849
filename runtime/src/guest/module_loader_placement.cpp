// Where loaded images meet guest memory: the one place that reserves, commits, releases and
// protects an image's range.
#include "guest/address_space.h"
#include "guest/memory_regions.h"
#include "guest/module_loader_internal.h"

namespace zelk::loader {

bool place_image(GuestImage* img, std::string* error) {
    uint64_t rounded = (img->span + 0xFFFF) & ~0xFFFFull;
    if (!mem::reserve_fixed(img->base, rounded, img->name.c_str())) {
        loader_error(error, "cannot reserve 0x%llx bytes at 0x%llx for %s (range in use)",
                     (unsigned long long)img->span, (unsigned long long)img->base, img->name.c_str());
        return false;
    }
    if (!mem::commit_range(img->base, img->span, mem::kProtReadWrite)) {
        mem::release_reservation(img->base);
        loader_error(error, "cannot commit the image of %s", img->name.c_str());
        return false;
    }
    return true;
}

void release_image(GuestImage* img) {
    mem::release_reservation(img->base);
}

void protect_image(GuestImage* img) {
    mem::apply_image_protection(*img);
}

} // namespace zelk::loader
