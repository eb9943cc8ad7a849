#pragma once
// Loader state and helpers shared by the NSO, ELF and link files. Everything here is used
// under the loader mutex.
#include "guest/module_loader.h"

#include <cstring>
#include <map>
#include <set>

namespace zelk::loader {

struct LoaderState {
    std::vector<std::unique_ptr<GuestImage>> images; // load order
    uint64_t next_free = 0;
    std::set<std::string> preferred_host_names;
    std::map<std::string, uint64_t> host_data_symbols;
    TlsTemplate tls;
    bool tls_published = false;
};
LoaderState& state();

// Bounds-checked little-endian reads from a buffer: false when [off, off + N) is not inside.
template <typename T> inline bool read_le(const uint8_t* buf, size_t size, uint64_t off, T* out) {
    if (off > size || size - off < sizeof(T)) return false;
    std::memcpy(out, buf + off, sizeof(T));
    return true;
}
template <typename T> inline T get_le(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// [addr, addr + len) inside [lo, hi) of an image's file addresses, without wrapping.
inline bool inside(const GuestImage* img, uint64_t addr, uint64_t len) {
    return addr >= img->lo && addr <= img->hi && img->hi - addr >= len;
}
// Host pointer of a file address of a mapped image.
inline uint8_t* mapped(const GuestImage* img, uint64_t file_addr) {
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(file_addr + static_cast<uint64_t>(img->slide)));
}

bool parse_dynamic_section(GuestImage* img, const uint8_t* file, size_t size, std::string* error);

// Placement of images in guest memory (reservation, commit, release, page protection).
bool place_image(GuestImage* img, std::string* error);
void release_image(GuestImage* img);
void protect_image(GuestImage* img);

// Releases every loaded image and empties the loader state (fuzzing and tests only).
void forget_images_for_testing();

} // namespace zelk::loader
