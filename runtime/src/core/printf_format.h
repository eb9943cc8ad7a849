#pragma once
// Marks printf-like functions for the compiler's format checks. On Windows the plain printf
// archetype means the system library's dialect (no %zu, %llu only on newer ones); the build
// uses the C99 one of mingw's stdio (__USE_MINGW_ANSI_STDIO), so the checks must too.
#if defined(__MINGW32__)
#define QORN_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define QORN_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif
