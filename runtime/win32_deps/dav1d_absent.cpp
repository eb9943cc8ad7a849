// dav1d has no mingw build here: the decoder does not open, so AV1 movies are declined the way
// a failed open declines them on any system (the game's own decoder is left in place).
#include <dav1d/dav1d.h>

#include <cerrno>
#include <cstring>

extern "C" {

const char* dav1d_version(void) {
    return "absent (no dav1d in this build)";
}
void dav1d_default_settings(Dav1dSettings* s) {
    std::memset(s, 0, sizeof *s);
}
int dav1d_open(Dav1dContext** c_out, const Dav1dSettings*) {
    *c_out = nullptr;
    return DAV1D_ERR(ENOSYS);
}
int dav1d_send_data(Dav1dContext*, Dav1dData*) {
    return DAV1D_ERR(ENOSYS);
}
int dav1d_get_picture(Dav1dContext*, Dav1dPicture*) {
    return DAV1D_ERR(ENOSYS);
}
void dav1d_close(Dav1dContext** c_out) {
    *c_out = nullptr;
}
void dav1d_picture_unref(Dav1dPicture*) {}
uint8_t* dav1d_data_create(Dav1dData* data, size_t) {
    std::memset(data, 0, sizeof *data);
    return nullptr;
}
void dav1d_data_unref(Dav1dData* data) {
    std::memset(data, 0, sizeof *data);
}

} // extern "C"
