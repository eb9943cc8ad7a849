// Same floor and below: allowed, inside the graphics room too.
#include "core/log.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/vulkan/vk_device.h"
#include "platform/clock.h"
