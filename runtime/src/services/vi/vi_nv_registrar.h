#pragma once
// Ports of the display ("vi:u", "vi:s", "vi:m") and GPU driver ("nvdrv", "nvdrv:a", "nvdrv:s",
// "nvdrv:t") families.
namespace zelk::services {
void register_vi_nv();
} // namespace zelk::services
