// astcenc has no mingw build here: every decode fails, so ASTC textures the GPU cannot sample
// get the transcoder's failure path (its stand-in colour) instead of wrong texels.
#include <astcenc.h>

astcenc_error astcenc_config_init(astcenc_profile, unsigned int, unsigned int, unsigned int, float,
                                  unsigned int, astcenc_config*) {
    return ASTCENC_ERR_BAD_CPU_FLOAT;
}
astcenc_error astcenc_context_alloc(const astcenc_config*, unsigned int, astcenc_context** context) {
    *context = nullptr;
    return ASTCENC_ERR_BAD_CPU_FLOAT;
}
astcenc_error astcenc_decompress_image(astcenc_context*, const uint8_t*, size_t, astcenc_image*,
                                       const astcenc_swizzle*, unsigned int) {
    return ASTCENC_ERR_BAD_CPU_FLOAT;
}
astcenc_error astcenc_decompress_reset(astcenc_context*) {
    return ASTCENC_SUCCESS;
}
void astcenc_context_free(astcenc_context*) {}
