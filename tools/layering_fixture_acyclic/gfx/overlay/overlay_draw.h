#pragma once
// Every include points down: the check passes.
#include "gfx/output/output_pass.h"
#include "gfx/vulkan/vk_device.h"
