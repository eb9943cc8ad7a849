#pragma once
// The console's plain PCM ports: "audout:u" opens output streams ("IAudioOut") played through
// the host sink, "audin:u" opens input streams ("IAudioIn") that return silence at the
// nominal rate (there is no host microphone behind them).
#include "ipc/service.h"

namespace zelk::services::audout {

ipc::ServicePtr make_audout();
ipc::ServicePtr make_audin();

} // namespace zelk::services::audout
