// A ground file that reaches up: the layering check must name it.
#include "core/log.h"
#include "gfx/vulkan/vk_device.h"
