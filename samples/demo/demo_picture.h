#pragma once
// The demo's picture part: an album photo saved through "caps:su" the way a game does.
#include "demo_audio.h"

// 0 when every check held, else the number of the first failed one (220-229). `heap_size` is the
// size the demo's heap has; the part grows it for the photo and shrinks it back.
uint32_t run_picture_demo(GuestContext* ctx, uint32_t sm, const DemoServices& services, uint64_t heap,
                          uint64_t heap_size);
