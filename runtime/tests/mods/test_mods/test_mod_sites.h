/* Guest addresses and register marks the test mods and the test agree on. */
#ifndef QORN_TEST_MOD_SITES_H
#define QORN_TEST_MOD_SITES_H
#define SITE_ACCEPT 0x7100010000ull
#define SITE_DECLINE 0x7100020000ull
#define SITE_EARLY 0x7100030000ull
#define SITE_NOINIT 0x7100040000ull
#define MARK_ACCEPT 0xACCEull
#define MARK_DECLINE 0xBADull
#define MARK_EARLY 0xEAull
#define MARK_NOINIT 0x404ull
/* Frame callbacks count in these registers. */
#define FRAMES_ACCEPT 1
#define FRAMES_DECLINE 2
#endif
