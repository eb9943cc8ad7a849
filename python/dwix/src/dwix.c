/* dwix: one-shot zstd frame compression for the build scripts.
 *
 * Every byte of real work is done by libzstd; this file only parses arguments, sizes
 * buffers and turns zstd's failures into dwix.error. One compression and one
 * decompression context live in the module's state and are reused under the GIL (making
 * a context costs more than compressing 64 KiB); each call sets its level afresh, so the
 * frames are the same bytes ZSTD_compress writes. It uses C API that CPython 3.11 and
 * 3.13 both provide (no limited API needed, no private functions). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* ZSTD_getFrameHeader: the declared size 2^64 - 2 equals ZSTD_CONTENTSIZE_ERROR, so only
 * the full header tells it from a bad frame. */
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <stddef.h>

/* The project's version (VERSION), passed in by the build: CMake or setup.py. */
#ifndef DWIX_VERSION
#error "build dwix with -DDWIX_VERSION=\"major.minor.patch\""
#endif

typedef struct {
    ZSTD_CCtx *cctx;
    ZSTD_DCtx *dctx;
} dwix_state;

/* Without a GIL (free-threaded builds) two threads could share a kept context: there each
 * call makes its own. */
#ifdef Py_GIL_DISABLED
#define DWIX_KEEP_CONTEXTS 0
#else
#define DWIX_KEEP_CONTEXTS 1
#endif

static dwix_state *state_of(PyObject *module)
{
    return (dwix_state *)PyModule_GetState(module);
}

static ZSTD_CCtx *take_cctx(PyObject *module)
{
    dwix_state *st = state_of(module);
    if (!DWIX_KEEP_CONTEXTS || st == NULL)
        return ZSTD_createCCtx();
    if (st->cctx == NULL)
        st->cctx = ZSTD_createCCtx();
    return st->cctx;
}

static void give_cctx(PyObject *module, ZSTD_CCtx *cctx)
{
    dwix_state *st = state_of(module);
    if (!DWIX_KEEP_CONTEXTS || st == NULL || st->cctx != cctx)
        ZSTD_freeCCtx(cctx);
}

static ZSTD_DCtx *take_dctx(PyObject *module)
{
    dwix_state *st = state_of(module);
    if (!DWIX_KEEP_CONTEXTS || st == NULL)
        return ZSTD_createDCtx();
    if (st->dctx == NULL)
        st->dctx = ZSTD_createDCtx();
    return st->dctx;
}

static void give_dctx(PyObject *module, ZSTD_DCtx *dctx)
{
    dwix_state *st = state_of(module);
    if (!DWIX_KEEP_CONTEXTS || st == NULL || st->dctx != dctx)
        ZSTD_freeDCtx(dctx);
}

/* Set by the first successful initialisation and never cleared afterwards, so it
 * doubles as the "already initialised in this process" mark: apart from their kept
 * contexts (in the module's state) the functions below rely on this one type. */
static PyObject *dwix_error = NULL;

static PyObject *raise_zstd(size_t code)
{
    PyErr_SetString(dwix_error, ZSTD_getErrorName(code));
    return NULL;
}

static PyObject *dwix_compress(PyObject *self, PyObject *args)
{
    const char *src;
    Py_ssize_t src_len;
    int level = ZSTD_CLEVEL_DEFAULT;
    if (!PyArg_ParseTuple(args, "y#|i:compress", &src, &src_len, &level))
        return NULL;

    /* zstd answers an oversized input with an error code in place of a bound. */
    size_t const capacity = ZSTD_compressBound((size_t)src_len);
    if (ZSTD_isError(capacity))
        return raise_zstd(capacity);

    /* Worst case allocated once; the result is copied out at its exact size so the
     * caller never holds the slack. */
    char *work = PyMem_Malloc(capacity);
    if (work == NULL)
        return PyErr_NoMemory();

    ZSTD_CCtx *cctx = take_cctx(self);
    if (cctx == NULL) {
        PyMem_Free(work);
        return PyErr_NoMemory();
    }
    size_t const written = ZSTD_compressCCtx(cctx, work, capacity, src, (size_t)src_len, level);
    give_cctx(self, cctx);
    PyObject *result;
    if (ZSTD_isError(written))
        result = raise_zstd(written);
    else
        result = PyBytes_FromStringAndSize(work, (Py_ssize_t)written);
    PyMem_Free(work);
    return result;
}

/* The first frame's declared content size, or ZSTD_CONTENTSIZE_ERROR /
 * ZSTD_CONTENTSIZE_UNKNOWN; *huge is set for a declared size no bytes object can hold
 * (2^64 - 2 among them, which reads as the error value). */
static unsigned long long declared_size(const char *src, size_t len, int *huge)
{
    /* A bytes object carries its header before the data, so the largest one holds less
     * than PY_SSIZE_T_MAX bytes; beyond that, asking would raise OverflowError. */
    unsigned long long const limit = (unsigned long long)PY_SSIZE_T_MAX - sizeof(PyBytesObject);
    unsigned long long size = ZSTD_getFrameContentSize(src, len);
    *huge = 0;
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
        /* Both values are also sizes a header may declare in its 8-byte field: a sound
         * header whose descriptor says the field is there declared one of them. */
        ZSTD_frameHeader header;
        if (ZSTD_getFrameHeader(&header, src, len) == 0 && header.frameType == ZSTD_frame) {
            unsigned char const descriptor = (unsigned char)src[4];
            if ((descriptor >> 6) != 0 || (descriptor & 0x20) != 0)
                *huge = 1;
        }
        return size;
    }
    if (size > limit)
        *huge = 1;
    return size;
}

static PyObject *dwix_decompress(PyObject *self, PyObject *args)
{
    const char *src;
    Py_ssize_t src_len;
    if (!PyArg_ParseTuple(args, "y#:decompress", &src, &src_len))
        return NULL;

    /* The first frame's header sizes the whole result; a skippable frame reads as 0. */
    int huge = 0;
    unsigned long long const size = declared_size(src, (size_t)src_len, &huge);
    /* A header may declare up to 2^64-1 bytes; anything a bytes object cannot hold is an
     * allocation failure, not a negative size or an OverflowError from the interpreter. */
    if (huge)
        return PyErr_NoMemory();
    if (size == ZSTD_CONTENTSIZE_ERROR) {
        PyErr_SetString(dwix_error, "DWIX data is invalid");
        return NULL;
    }
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
        PyErr_SetString(dwix_error, "DWIX header does not specify decompressed size");
        return NULL;
    }
    PyObject *result = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)size);
    if (result == NULL)
        return NULL;

    /* Decoded straight into the result: no second buffer, no copy. */
    ZSTD_DCtx *dctx = take_dctx(self);
    if (dctx == NULL) {
        Py_DECREF(result);
        return PyErr_NoMemory();
    }
    size_t const got = ZSTD_decompressDCtx(dctx, PyBytes_AS_STRING(result), (size_t)size, src, (size_t)src_len);
    give_dctx(self, dctx);
    if (ZSTD_isError(got)) {
        Py_DECREF(result);
        return raise_zstd(got);
    }
    if (got != (size_t)size) {
        /* zstd checks each frame against its declared size, so this cannot happen with
         * a sound library; if it ever does, never hand back the unwritten tail. */
        Py_DECREF(result);
        PyErr_SetString(dwix_error, ZSTD_getErrorString(ZSTD_error_corruption_detected));
        return NULL;
    }
    return result;
}

static int dwix_exec(PyObject *module)
{
    if (dwix_error != NULL) {
        /* The error type is shared process-wide; a second module object (re-import
         * after removal from sys.modules, a sub-interpreter) would split it. */
        PyErr_SetString(PyExc_ImportError, "cannot initialize dwix module more than once");
        return -1;
    }
    dwix_error = PyErr_NewExceptionWithDoc(
        "dwix.error", "Raised when zstd cannot compress or decompress the data; the text is zstd's reason.",
        NULL, NULL);
    if (dwix_error == NULL)
        return -1;
    if (PyModule_AddObjectRef(module, "error", dwix_error) < 0) {
        Py_CLEAR(dwix_error);
        return -1;
    }
    return PyModule_AddStringConstant(module, "__version__", DWIX_VERSION);
}

/* The first lines give help() and inspect.signature() the arguments. */
PyDoc_STRVAR(dwix_compress_doc,
             "compress($module, data, level=3, /)\n"
             "--\n"
             "\n"
             "Compress data into one zstd frame that records its content size.\n"
             "\n"
             "data: bytes or another bytes-like object (read whole).\n"
             "level: zstd compression level, an int; 3 by default. Levels above zstd's\n"
             "highest (22) count as the highest, 0 as the default, negative levels are the\n"
             "fast ones.\n"
             "\n"
             "Returns the frame as bytes (no checksum).\n"
             "Raises TypeError when data is not bytes-like or level is not an int,\n"
             "OverflowError when level does not fit a C int, MemoryError when the output\n"
             "cannot be allocated, and dwix.error when zstd fails.");
PyDoc_STRVAR(dwix_decompress_doc,
             "decompress($module, data, /)\n"
             "--\n"
             "\n"
             "Decompress zstd frames whose first frame header states the content size.\n"
             "\n"
             "data: bytes or another bytes-like object holding one or more whole frames.\n"
             "\n"
             "Returns the content as bytes.\n"
             "Raises TypeError when data is not bytes-like, MemoryError when the output\n"
             "cannot be allocated, and dwix.error when the data is not a zstd frame, the\n"
             "first header states no size (frames written from a pipe), or a frame is\n"
             "damaged or truncated.");

static PyMethodDef dwix_methods[] = {
    {"compress", dwix_compress, METH_VARARGS, dwix_compress_doc},
    {"decompress", dwix_decompress, METH_VARARGS, dwix_decompress_doc},
    {NULL, NULL, 0, NULL},
};

static void dwix_free(void *module)
{
    dwix_state *st = state_of((PyObject *)module);
    if (st == NULL)
        return;
    ZSTD_freeCCtx(st->cctx);
    ZSTD_freeDCtx(st->dctx);
    st->cctx = NULL;
    st->dctx = NULL;
}

static PyModuleDef_Slot dwix_slots[] = {
    {Py_mod_exec, (void *)dwix_exec},
    {0, NULL},
};

static struct PyModuleDef dwix_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "dwix",
    .m_doc = "DWIX compression methods",
    .m_size = sizeof(dwix_state),
    .m_methods = dwix_methods,
    .m_slots = dwix_slots,
    .m_free = dwix_free,
};

PyMODINIT_FUNC PyInit_dwix(void)
{
    return PyModuleDef_Init(&dwix_module);
}
