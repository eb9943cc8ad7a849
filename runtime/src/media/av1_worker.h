#pragma once
// Naming of the movie threads (the decoder's worker and dav1d's own threads).
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::media {

// Names the calling thread, registers it as a host thread and gives it the decoder priority.
void name_movie_thread(const char* name);
// Names "movie-av1-%d" (and gives the decoder priority to) every thread absent from before
// whose system name is creator_name; the count named.
int name_av1_threads(const std::vector<uint64_t>& before, const std::string& creator_name);

} // namespace zelk::media
