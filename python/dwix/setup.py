"""The C extension: setuptools cannot declare extension modules in pyproject.toml alone.
libzstd is found on the compiler's default paths; set CFLAGS and LDFLAGS to point elsewhere."""
import sys

from setuptools import Extension, setup

unix = sys.platform != "win32"

setup(
    ext_modules=[
        Extension(
            "dwix",
            sources=["src/dwix.c"],
            libraries=["zstd"],
            extra_compile_args=["-std=c11", "-fvisibility=hidden"] if unix else [],
        )
    ]
)
