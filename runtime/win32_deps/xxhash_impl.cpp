// XXH64 from the header alone (xxHash ships its implementation in xxhash.h): the same texture
// cache keys as the Linux build's libxxhash.
#define XXH_IMPLEMENTATION
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
