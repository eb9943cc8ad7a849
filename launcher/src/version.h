// Names and version of the launcher.
#pragma once

namespace tervalis {

inline constexpr const char* kProductName = "Tervalis";
inline constexpr const char* kLauncherExeName = "Tervalis-launcher";
inline constexpr const char* kLauncherVersion = "0.3.4";
// Reverse-domain identifier; it also names the settings folder.
inline constexpr const char* kApplicationId = "com.tervalis.launcher";

} // namespace tervalis
