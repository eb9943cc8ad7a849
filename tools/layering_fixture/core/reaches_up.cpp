// A ground file that reaches up: the layering check must name it.
#include "core/log.h"
#include "gfx/vk_device.h"
