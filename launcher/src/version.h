// Names and version of the launcher. The version is the project's (VERSION,
// through the build's qorn_version.h), the revision the commit it was built from.
#pragma once

#include "qorn_version.h"

namespace tervalis {

inline constexpr const char* kProductName = "Tervalis";
inline constexpr const char* kLauncherExeName = "Tervalis-launcher";
inline constexpr const char* kLauncherVersion = QORN_VERSION;
inline constexpr const char* kLauncherRevision = QORN_REVISION;
// Reverse-domain identifier; it also names the settings folder.
inline constexpr const char* kApplicationId = "com.tervalis.launcher";

} // namespace tervalis
