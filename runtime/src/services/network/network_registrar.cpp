#include "services/network/network_registrar.h"

#include "ipc/pending_service.h"
#include "ipc/service_registry.h"

namespace zelk::services {

namespace {
constexpr const char* kFamily = "network";
}

ipc::ServicePtr make_nifm_static() { return ipc::pending_service("nifm", kFamily); }
ipc::ServicePtr make_bsd() { return ipc::pending_service("bsd", kFamily); }
ipc::ServicePtr make_ssl_service() { return ipc::pending_service("ssl", kFamily); }
ipc::ServicePtr make_nim_eca() { return ipc::pending_service("nim:eca", kFamily); }
ipc::ServicePtr make_friend_creator() { return ipc::pending_service("friend", kFamily); }
ipc::ServicePtr make_prepo() { return ipc::pending_service("prepo", kFamily); }
ipc::ServicePtr make_pctl_factory() { return ipc::pending_service("pctl", kFamily); }
ipc::ServicePtr make_bcat_creator() { return ipc::pending_service("bcat", kFamily); }
ipc::ServicePtr make_ldn_user_creator() { return ipc::pending_service("ldn:u", kFamily); }
ipc::ServicePtr make_nsd() { return ipc::pending_service("nsd", kFamily); }
ipc::ServicePtr make_resolver() { return ipc::pending_service("sfdnsres", kFamily); }
ipc::ServicePtr make_ntc_static() { return ipc::pending_service("ntc", kFamily); }
ipc::ServicePtr make_ngct() { return ipc::pending_service("ngct:u", kFamily); }
ipc::ServicePtr make_ngc() { return ipc::pending_service("ngc:u", kFamily); }
ipc::ServicePtr make_notif() { return ipc::pending_service("notif:a", kFamily); }

namespace {

struct NetworkPort {
    const char* port;
    ipc::ServicePtr (*factory)();
};
constexpr NetworkPort kNetworkPorts[] = {
    {"nifm:u", make_nifm_static},     {"nifm:a", make_nifm_static},   {"nifm:s", make_nifm_static},
    {"bsd:u", make_bsd},              {"bsd:a", make_bsd},            {"bsd:s", make_bsd},
    {"ssl", make_ssl_service},        {"ssl:s", make_ssl_service},    {"nim:eca", make_nim_eca},
    {"friend:u", make_friend_creator}, {"friend:v", make_friend_creator}, {"friend:m", make_friend_creator},
    {"friend:s", make_friend_creator}, {"friend:a", make_friend_creator}, {"prepo:u", make_prepo},
    {"prepo:a", make_prepo},          {"prepo:a2", make_prepo},       {"pctl", make_pctl_factory},
    {"pctl:s", make_pctl_factory},    {"pctl:r", make_pctl_factory},  {"pctl:a", make_pctl_factory},
    {"bcat:u", make_bcat_creator},    {"bcat:a", make_bcat_creator},  {"ldn:u", make_ldn_user_creator},
    {"nsd:u", make_nsd},              {"nsd:a", make_nsd},            {"sfdnsres", make_resolver},
    {"ntc", make_ntc_static},         {"ngct:u", make_ngct},          {"ngc:u", make_ngc},
    {"notif:a", make_notif},
};

} // namespace

void register_network() {
    for (const NetworkPort& p : kNetworkPorts) ipc::register_service(p.port, p.factory);
    // The socket configuration interface has no commands of its own.
    ipc::register_service("bsdcfg", [] { return ipc::make_service("nn::bsdsocket::cfg::ServerInterface", {}); });
}

} // namespace zelk::services
