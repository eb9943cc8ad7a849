// The platform folder may include system headers.
#include <windows.h>
