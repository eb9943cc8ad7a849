/* The runtime's entry for the game executable: qorn_rt_main and the ExeDescriptor that names
 * the six recompiled modules. C-compatible; the layout is fixed (little-endian, natural
 * alignment, 64-bit pointers) because the executable and the library are built apart. */
#ifndef QORN_ENTRY_H
#define QORN_ENTRY_H

#include <stdint.h>
#include <velorecomp/ctx>

#ifdef __cplusplus
extern "C" {
#endif

#define QORN_EXE_DESCRIPTOR_VERSION 1u
#define QORN_EXE_DESCRIPTOR_MIN_SIZE 104u  /* without the feature mask */
#define QORN_EXE_DESCRIPTOR_FULL_SIZE 108u /* with the feature mask */

/* Bits of required_cpu_features. */
#define QORN_CPU_CX16 1u
#define QORN_CPU_SSE42 2u
#define QORN_CPU_POPCNT 4u
#define QORN_CPU_AVX 8u
#define QORN_CPU_FMA3 16u
#define QORN_CPU_FULL_BUILD 27u
#define QORN_CPU_COMPATIBLE_BUILD 7u

typedef struct ExeDescriptor {
    uint32_t size;    /* 0: bytes of this record as the executable knows it */
    uint32_t version; /* 4: QORN_EXE_DESCRIPTOR_VERSION */
    /* 8: in this order: rtld, main, sdk, subsdk0, subsdk1, subsdk2 */
    const LiftedModule* modules[6];
    /* 56: the ABI version each module was lifted against, same order */
    const uint32_t* abi_versions[6];
    uint32_t required_cpu_features; /* 104: read only when size >= 108 */
    uint32_t reserved;
} ExeDescriptor;

/* Returns the process exit code (or ends the process on a fatal path). */
int qorn_rt_main(int argc, char** argv, const ExeDescriptor* descriptor);

#ifdef __cplusplus
} /* extern "C" */
static_assert(__builtin_offsetof(ExeDescriptor, modules) == 8, "modules");
static_assert(__builtin_offsetof(ExeDescriptor, abi_versions) == 56, "abi versions");
static_assert(__builtin_offsetof(ExeDescriptor, required_cpu_features) == 104, "feature mask");
#endif

#endif /* QORN_ENTRY_H */
