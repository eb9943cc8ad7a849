#pragma once
// Ports of the settings family: "set" and "set:sys".
namespace zelk::services {
void register_settings();
} // namespace zelk::services
