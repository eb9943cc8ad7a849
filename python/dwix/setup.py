"""The C extension: setuptools cannot declare extension modules in pyproject.toml alone.
libzstd is found on the compiler's default paths; set CFLAGS and LDFLAGS to point elsewhere.
The version is the project's, read from VERSION two folders up (the repository's top)."""
import os
import sys

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
VERSION_FILE = os.path.join(HERE, "..", "..", "VERSION")
try:
    with open(VERSION_FILE, encoding="ascii") as f:
        VERSION = f.read().strip()
except OSError as e:
    sys.exit("dwix is built from the project's tree: cannot read %s (%s)" % (VERSION_FILE, e.strerror))

unix = sys.platform != "win32"

setup(
    version=VERSION,
    ext_modules=[
        Extension(
            "dwix",
            sources=["src/dwix.c"],
            libraries=["zstd"],
            define_macros=[("DWIX_VERSION", '"%s"' % VERSION)],
            extra_compile_args=["-std=c11", "-fvisibility=hidden"] if unix else [],
        )
    ],
)
