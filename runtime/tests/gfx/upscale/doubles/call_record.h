/* What every library double shares: the record of calls (one line each) and the results the
   test scripted by call name (0 unless scripted). Included once by each double. */
#pragma once
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static char g_calls[1 << 16];
static struct {
    char name[40];
    long long result;
} g_script[16];
static int g_script_count;

static void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void note(const char* fmt, ...) {
    size_t used = strlen(g_calls);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_calls + used, sizeof g_calls - used, fmt, ap);
    va_end(ap);
    used = strlen(g_calls);
    if (used + 1 < sizeof g_calls) strcat(g_calls, "\n");
}

static long long answer(const char* name) {
    for (int i = 0; i < g_script_count; ++i)
        if (strcmp(g_script[i].name, name) == 0) return g_script[i].result;
    return 0;
}

static void script_result(const char* name, long long result) {
    for (int i = 0; i < g_script_count; ++i)
        if (strcmp(g_script[i].name, name) == 0) {
            g_script[i].result = result;
            return;
        }
    if (g_script_count < 16) {
        snprintf(g_script[g_script_count].name, sizeof g_script[0].name, "%s", name);
        g_script[g_script_count++].result = result;
    }
}

static void forget_calls_and_script(void) {
    g_calls[0] = 0;
    g_script_count = 0;
}
