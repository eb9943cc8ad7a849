// Reaches the system directly: the check must name this line.
#include <cstdio>
#include <sys/mman.h>
