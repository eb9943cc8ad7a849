// The Vulkan base reaching up into the upscalers: the layering check must name it.
#include "gfx/upscale/streamline.h"
#include "gfx/vulkan/vk_api.h"
