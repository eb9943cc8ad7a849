#pragma once
// The input family's port "hid" (nn::hid::IHidServer).
namespace zelk::services {
void register_hid();
} // namespace zelk::services
