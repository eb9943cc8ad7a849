/* A stand-in for the haptics library, built by the tests in three variants: the expected
 * version, a newer version, and one with an entry point missing. Its engine answers every tick
 * with a 10-byte rumble report built from the latest half-samples. */
#include <stdint.h>
#include <string.h>

#ifndef STANDIN_VERSION
#define STANDIN_VERSION 0x000300u
#endif

typedef struct {
    uint8_t counter;
    float amp[2];
} Engine;

static Engine engine_storage;
static int dsp_storage;

uint32_t quandel_version(void) { return STANDIN_VERSION; }
int32_t quandel_settings_default(void* block) {
    memset(block, 0x55, 32);
    return 0;
}
void* quandel_engine_create(int a, int b) {
    (void)a;
    (void)b;
    memset(&engine_storage, 0, sizeof engine_storage);
    return &engine_storage;
}
void quandel_engine_destroy(void* e) { (void)e; }
void quandel_engine_apply_settings(void* e, const void* block) {
    (void)e;
    (void)block;
}
void quandel_engine_push_half_sample(void* e, uint64_t t, int right, float alo, float flo, float ahi, float fhi) {
    (void)t;
    (void)flo;
    (void)fhi;
    ((Engine*)e)->amp[right ? 1 : 0] = alo > ahi ? alo : ahi;
}
int quandel_engine_tick(void* e, uint64_t t, uint8_t* out) {
    Engine* en = (Engine*)e;
    (void)t;
    out[0] = 0x10;
    out[1] = en->counter++ & 0x0F;
    for (int side = 0; side < 2; ++side) {
        uint8_t level = (uint8_t)(en->amp[side] * 100.0f);
        out[2 + side * 4] = level;
        out[3 + side * 4] = 0x01;
        out[4 + side * 4] = 0x40;
        out[5 + side * 4] = 0x40;
    }
    return 1;
}
void quandel_set_nx2_mode(int mode) { (void)mode; }
#ifndef STANDIN_MISSING_ENTRY
void* quandel_dualsense_dsp_create(int a, int b) {
    (void)a;
    (void)b;
    return &dsp_storage;
}
#endif
void quandel_dualsense_dsp_destroy(void* d) { (void)d; }
void quandel_dualsense_dsp_set_half_target(void* d, int right, float alo, float flo, float ahi, float fhi) {
    (void)d;
    (void)right;
    (void)alo;
    (void)flo;
    (void)ahi;
    (void)fhi;
}
int quandel_dualsense_dsp_fill_f32(void* d, float* out, int frames) {
    (void)d;
    memset(out, 0, (size_t)frames * 4 * sizeof(float));
    return frames;
}
