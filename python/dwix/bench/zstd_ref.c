/* Reference for bench_dwix.py: libzstd's one-shot calls made straight from C on a file,
 * into buffers allocated once, so only the library's own work is timed. Also timed: the
 * same calls on contexts kept across calls, which shows what a fresh context costs.
 * Usage: dwix_bench_ref FILE LEVEL REPEATS CALLS
 * Prints one JSON line with the best time of REPEATS samples, each of CALLS calls. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <zstd.h>

static double now_s(void)
{
    struct timespec ts;
    /* CPU time of this thread, as the Python side measures: load elsewhere on the machine
     * does not count against either. */
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void *read_file(const char *path, size_t *size)
{
    FILE *f = fopen(path, "rb");
    if (f == NULL)
        return NULL;
    fseek(f, 0, SEEK_END);
    long end = ftell(f);
    fseek(f, 0, SEEK_SET);
    void *data = malloc(end > 0 ? (size_t)end : 1);
    if (data != NULL && fread(data, 1, (size_t)end, f) != (size_t)end) {
        free(data);
        data = NULL;
    }
    fclose(f);
    *size = (size_t)end;
    return data;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s FILE LEVEL REPEATS CALLS\n", argv[0]);
        return 2;
    }
    int const level = atoi(argv[2]);
    int const repeats = atoi(argv[3]);
    int const calls = atoi(argv[4]);
    size_t n = 0;
    char *src = read_file(argv[1], &n);
    if (src == NULL) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    size_t const cap = ZSTD_compressBound(n);
    char *frame = malloc(cap);
    char *back = malloc(n ? n : 1);
    if (frame == NULL || back == NULL)
        return 1;

    size_t csize = ZSTD_compress(frame, cap, src, n, level); /* also warms the buffers */
    if (ZSTD_isError(csize)) {
        fprintf(stderr, "compress: %s\n", ZSTD_getErrorName(csize));
        return 1;
    }
    double best_c = 1e30;
    for (int r = 0; r < repeats; r++) {
        double t0 = now_s();
        for (int i = 0; i < calls; i++)
            csize = ZSTD_compress(frame, cap, src, n, level);
        double t = (now_s() - t0) / calls;
        best_c = t < best_c ? t : best_c;
    }

    size_t got = ZSTD_decompress(back, n, frame, csize);
    if (ZSTD_isError(got) || got != n || memcmp(back, src, n) != 0) {
        fprintf(stderr, "decompress: round trip failed\n");
        return 1;
    }
    double best_d = 1e30;
    for (int r = 0; r < repeats; r++) {
        double t0 = now_s();
        for (int i = 0; i < calls; i++)
            got = ZSTD_decompress(back, n, frame, csize);
        double t = (now_s() - t0) / calls;
        best_d = t < best_d ? t : best_d;
    }

    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_DCtx *dctx = ZSTD_createDCtx();
    double best_cc = 1e30, best_dc = 1e30;
    for (int r = 0; r < repeats; r++) {
        double t0 = now_s();
        for (int i = 0; i < calls; i++)
            csize = ZSTD_compressCCtx(cctx, frame, cap, src, n, level);
        double t = (now_s() - t0) / calls;
        best_cc = t < best_cc ? t : best_cc;
        t0 = now_s();
        for (int i = 0; i < calls; i++)
            got = ZSTD_decompressDCtx(dctx, back, n, frame, csize);
        t = (now_s() - t0) / calls;
        best_dc = t < best_dc ? t : best_dc;
    }
    if (ZSTD_isError(csize) || ZSTD_isError(got) || got != n) {
        fprintf(stderr, "kept contexts: round trip failed\n");
        return 1;
    }
    ZSTD_freeCCtx(cctx);
    ZSTD_freeDCtx(dctx);
    printf("{\"compress_s\": %.9f, \"decompress_s\": %.9f, \"compress_ctx_s\": %.9f, "
           "\"decompress_ctx_s\": %.9f, \"compressed\": %zu}\n",
           best_c, best_d, best_cc, best_dc, csize);
    free(src);
    free(frame);
    free(back);
    return 0;
}
