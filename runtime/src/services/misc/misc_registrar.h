#pragma once
// The miscellaneous ports: streamplay, csrng, ro, mm, hwopus, add-on content, album, mii, irs,
// nfc/nfp, ectx, pcm, banana, the host-target ports and olsc.
#include "ipc/service.h"

namespace zelk::services {
ipc::ServicePtr make_streamplay_user();
ipc::ServicePtr make_csrng();
ipc::ServicePtr make_ro();
ipc::ServicePtr make_mm();
ipc::ServicePtr make_hwopus();
ipc::ServicePtr make_aoc();
ipc::ServicePtr make_album_app();
ipc::ServicePtr make_screenshot_app();
ipc::ServicePtr make_mii_static();
ipc::ServicePtr make_irs();
ipc::ServicePtr make_user_manager();
ipc::ServicePtr make_ectx();
ipc::ServicePtr make_olsc();
void register_misc();
} // namespace zelk::services
