#pragma once
// Ports of the network family, all answered offline: nifm, bsd, ssl, friends, prepo, pctl,
// bcat, ldn, nsd and the small ones.
#include "ipc/service.h"

namespace zelk::services {
ipc::ServicePtr make_nifm_static();
ipc::ServicePtr make_bsd();
ipc::ServicePtr make_ssl_service();
ipc::ServicePtr make_nim_eca();
ipc::ServicePtr make_friend_creator();
ipc::ServicePtr make_prepo();
ipc::ServicePtr make_pctl_factory();
ipc::ServicePtr make_bcat_creator();
ipc::ServicePtr make_ldn_user_creator();
ipc::ServicePtr make_nsd();
ipc::ServicePtr make_resolver();
ipc::ServicePtr make_ntc_static();
ipc::ServicePtr make_ngct();
ipc::ServicePtr make_ngc();
ipc::ServicePtr make_notif();
// IParentalControlService, made by the pctl factory's two service commands.
ipc::ServicePtr make_pctl_service();
void register_network();
} // namespace zelk::services
