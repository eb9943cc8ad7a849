#include "play/play_state.h"

namespace zelk::play {

PlayState& ensure_play_state() {
    static auto* state = new PlayState(); // never destroyed: the end of the process saves from it
    return *state;
}

} // namespace zelk::play
