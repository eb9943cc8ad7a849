#pragma once
#include "gfx/vulkan/vk_device.h"
