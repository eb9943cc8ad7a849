/* dwix: one-shot zstd frame compression for the build scripts.
 *
 * Every byte of real work is done by libzstd's one-shot interface; this file only
 * parses arguments, sizes buffers and turns zstd's failures into dwix.error.
 * It uses C API that CPython 3.11 and 3.13 both provide (no limited API needed,
 * no private functions). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <zstd.h>
#include <zstd_errors.h>

/* Set by the first successful initialisation and never cleared afterwards, so it
 * doubles as the "already initialised in this process" mark: the functions below
 * keep no per-module state and rely on this one type. */
static PyObject *dwix_error = NULL;

static PyObject *raise_zstd(size_t code)
{
    PyErr_SetString(dwix_error, ZSTD_getErrorName(code));
    return NULL;
}

static PyObject *dwix_compress(PyObject *self, PyObject *args)
{
    (void)self;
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

    size_t const written = ZSTD_compress(work, capacity, src, (size_t)src_len, level);
    PyObject *result;
    if (ZSTD_isError(written))
        result = raise_zstd(written);
    else
        result = PyBytes_FromStringAndSize(work, (Py_ssize_t)written);
    PyMem_Free(work);
    return result;
}

static PyObject *dwix_decompress(PyObject *self, PyObject *args)
{
    (void)self;
    const char *src;
    Py_ssize_t src_len;
    if (!PyArg_ParseTuple(args, "y#:decompress", &src, &src_len))
        return NULL;

    /* The first frame's header sizes the whole result; a skippable frame reads as 0. */
    unsigned long long const size = ZSTD_getFrameContentSize(src, (size_t)src_len);
    if (size == ZSTD_CONTENTSIZE_ERROR) {
        PyErr_SetString(dwix_error, "DWIX data is invalid");
        return NULL;
    }
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
        PyErr_SetString(dwix_error, "DWIX header does not specify decompressed size");
        return NULL;
    }
    /* A header may declare up to 2^64-2 bytes; anything a bytes object cannot hold
     * is an allocation failure, not a negative size handed to the interpreter. */
    if (size > (unsigned long long)PY_SSIZE_T_MAX)
        return PyErr_NoMemory();

    PyObject *result = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)size);
    if (result == NULL)
        return NULL;

    /* Decoded straight into the result: no second buffer, no copy. */
    size_t const got = ZSTD_decompress(PyBytes_AS_STRING(result), (size_t)size, src, (size_t)src_len);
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
    dwix_error = PyErr_NewException("dwix.error", NULL, NULL);
    if (dwix_error == NULL)
        return -1;
    if (PyModule_AddObjectRef(module, "error", dwix_error) < 0) {
        Py_CLEAR(dwix_error);
        return -1;
    }
    return 0;
}

static PyMethodDef dwix_methods[] = {
    {"compress", dwix_compress, METH_VARARGS, NULL},
    {"decompress", dwix_decompress, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyModuleDef_Slot dwix_slots[] = {
    {Py_mod_exec, (void *)dwix_exec},
    {0, NULL},
};

static struct PyModuleDef dwix_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "dwix",
    .m_doc = "DWIX compression methods",
    .m_size = 0,
    .m_methods = dwix_methods,
    .m_slots = dwix_slots,
};

PyMODINIT_FUNC PyInit_dwix(void)
{
    return PyModuleDef_Init(&dwix_module);
}
