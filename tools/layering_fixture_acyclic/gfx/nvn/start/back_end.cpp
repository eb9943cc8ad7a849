// The top may include every floor below.
#include "gfx/output/output_pass.h"
#include "gfx/overlay/overlay_draw.h"
