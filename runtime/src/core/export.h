#pragma once
// Marks the names the shared library exports to the game executable.
#if defined(_WIN32)
#define QORN_EXPORT extern "C" __declspec(dllexport)
#define QORN_EXPORT_DATA extern "C" __declspec(dllexport)
#else
#define QORN_EXPORT extern "C" __attribute__((visibility("default")))
#define QORN_EXPORT_DATA extern "C" __attribute__((visibility("default")))
#endif
