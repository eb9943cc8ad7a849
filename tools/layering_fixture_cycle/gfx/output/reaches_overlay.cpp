// The output reaching up into the overlay, which includes the output: a cycle the check must name.
#include "gfx/overlay/overlay_draw.h"
