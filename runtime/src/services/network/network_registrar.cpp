/*
 * Registers the network-related service ports and answers their commands as a console without a
 * network. Each port name maps to a factory that builds a service, whose table is filled through
 * rows for fixed answers, cmd for handlers with logic and sub for commands that return another
 * service. The canned answers hold no state, so a command gives the same reply however often it is
 * called and whatever was called before. Setup calls mostly succeed, which lets the game get
 * through initialisation, and the failure appears where it asks for a connection, a socket or a
 * result. register_network is the entry point that ties this together.
 */
#include "services/network/network_registrar.h"

#include "guest/sdk_replacements.h"
#include "ipc/service_helpers.h"
#include "ipc/service_registry.h"
#include "kernel/handle_table.h"
#include "services/misc/guest_buffer.h"
#include "services/network/network_commands.h"
#include "services/network/nifm_replacement.h"

#include <algorithm>
#include <vector>

namespace zelk::services {

// Everything here answers as a console that has no network: requests are never accepted,
// sockets cannot be made, names do not resolve, lists are empty and reports are dropped.
namespace {

using K = AnswerKind;

// What an offline network request's result is (the same as the nifm replacement's).
constexpr uint32_t kResultNoNetwork = 0x1A906E;
// The socket layer's errno for a network that is down.
constexpr uint32_t kErrnoNetworkDown = 50;

// A command of the family that answers with a new sub-service.
void sub(ipc::Service& s, const char* service_name, uint32_t id, const char* name,
         ipc::ServicePtr (*factory)()) {
    // The handler keeps both names as pointers and not as copies, so they must outlive the
    // service; string literals do.
    cmd(s, service_name, id, name, ipc::returns_object(factory));
}

// Two readable events, as a request hands out for its state changes.
uint32_t two_events(ipc::Request&, ipc::Response& out) {
    // Both events are made anew on each call and their states are not kept here, so nothing in
    // this code signals them later. The response carries two handles, in this order.
    out.copy_handles.push_back(kernel::new_event_handle(kernel::make_event_state(false)));
    out.copy_handles.push_back(kernel::new_event_handle(kernel::make_event_state(false)));
    return 0;
}

// Like two_events, but for commands whose reply holds a single handle.
uint32_t one_event(ipc::Request&, ipc::Response& out) {
    out.copy_handles.push_back(kernel::new_event_handle(kernel::make_event_state(false)));
    return 0;
}

// Text filters pass the text through unchanged: input buffer 0 into output buffer 0.
uint32_t pass_text_through(ipc::Request& in, ipc::Response&) {
    const ipc::IpcBuffer from = in.in_buffer(0), to = in.out_buffer(0);
    // The smallest of the three sizes wins: 40 bytes of input with a 32-byte output copies 32,
    // without adding a terminator. The 0x10000 limit (65536 bytes) keeps a guest-supplied size
    // from deciding how much the host allocates.
    std::vector<uint8_t> text(std::min<uint64_t>({from.size, to.size, 0x10000}));
    if (!text.empty() && read_guest_buffer(from, text.data(), text.size()))
        write_guest_buffer(to, text.data(), text.size());
    // An empty or unreadable input also ends here with success, and the output buffer is then left
    // as the guest had it.
    return 0;
}

// A failed socket call: s32 -1 and the errno.
uint32_t socket_failure(ipc::Request&, ipc::Response& out) {
    out.push_u32(0xFFFFFFFFu);
    out.push_u32(kErrnoNetworkDown);
    // The failure is carried by the two pushed words, so the command's own result stays 0.
    return 0;
}

// Each name serves both as the interface name of the service and as the key of the first-use log
// line, so a builder must pass the same constant to make_service, rows, cmd and sub. Ports that
// share an interface also share the notice: command 5 on nifm:u and then on nifm:a is logged once.
constexpr const char* kRequest = "nn::nifm::detail::IRequest";
constexpr const char* kGeneral = "nn::nifm::detail::IGeneralService";
constexpr const char* kNifm = "nn::nifm::detail::IStaticService";
constexpr const char* kBsd = "nn::socket::sf::IClient";
constexpr const char* kSsl = "nn::ssl::sf::ISslService";
constexpr const char* kSslContext = "nn::ssl::sf::ISslContext";
constexpr const char* kFriendCreator = "nn::friends::detail::ipc::IServiceCreator";
constexpr const char* kFriend = "nn::friends::detail::ipc::IFriendService";
constexpr const char* kFriendNotification = "nn::friends::detail::ipc::INotificationService";
constexpr const char* kPrepo = "nn::prepo::detail::ipc::IPrepoService";
constexpr const char* kPctlFactory = "nn::pctl::detail::ipc::IParentalControlServiceFactory";
constexpr const char* kPctl = "nn::pctl::detail::ipc::IParentalControlService";
constexpr const char* kBcatCreator = "nn::bcat::detail::ipc::IServiceCreator";
constexpr const char* kBcat = "nn::bcat::detail::ipc::IBcatService";
constexpr const char* kLdnCreator = "nn::ldn::detail::IUserServiceCreator";
constexpr const char* kLdn = "nn::ldn::detail::IUserLocalCommunicationService";
constexpr const char* kNsd = "nn::nsd::detail::IManager";
constexpr const char* kResolver = "nn::socket::resolver::IResolver";
constexpr const char* kNtc = "nn::ntc::detail::service::IStaticService";
constexpr const char* kNtcTask = "nn::ntc::detail::service::IEnsureNetworkClockAvailabilityService";
constexpr const char* kNgct = "nn::ngct::detail::IService";
constexpr const char* kNgc = "nn::ngc::detail::IService";
constexpr const char* kNotif = "nn::notification::server::INotificationServicesForApplication";
constexpr const char* kNim = "nn::nim::detail::IShopServiceAccessServerInterface";

// Submit succeeds but changes nothing: GetRequestState pushes 1 before and after it, and GetResult
// returns the no-network result from the first call. A caller that submits and then checks
// therefore learns that it is offline without waiting.
ipc::ServicePtr make_nifm_request() {
    return ipc::make_service(kRequest, [](ipc::Service& s) {
        // A row reads as id, name, kind, value and result. Row 21 pushes 12 zero bytes and then
        // returns 0x1A906E, because the kind decides the payload and the result is returned
        // separately. Rows are copied into their handlers, so this temporary list may go away
        // after the call.
        rows(s, kRequest,
             {{0, "GetRequestState", K::push_u32, 1, 0},
              {1, "GetResult", K::result, 0, kResultNoNetwork},
              {3, "Cancel", K::result, 0, 0},
              {4, "Submit", K::result, 0, 0},
              {6, "SetRequirementPreset", K::result, 0, 0},
              {11, "SetConnectionConfirmationOption", K::result, 0, 0},
              {21, "GetAppletInfo", K::zeros, 12, kResultNoNetwork}});
        cmd(s, kRequest, 2, "GetSystemEventReadableHandles", two_events);
    });
}

// The address and status queries fail with the no-network result, while the two accepted queries
// succeed and push 0. These have to stay in step with the request object, which never reports an
// accepted request.
ipc::ServicePtr make_nifm_general() {
    return ipc::make_service(kGeneral, [](ipc::Service& s) {
        rows(s, kGeneral,
             {{1, "GetClientId", K::fill_out, 0, 0},
              {12, "GetCurrentIpAddress", K::result, 0, kResultNoNetwork},
              {18, "GetInternetConnectionStatus", K::result, 0, kResultNoNetwork},
              {21, "IsAnyInternetRequestAccepted", K::push_u8, 0, 0},
              {22, "IsAnyForegroundRequestAccepted", K::push_u8, 0, 0}});
        sub(s, kGeneral, 4, "CreateRequest", make_nifm_request);
    });
}

ipc::ServicePtr make_ssl_context() {
    return ipc::make_service(kSslContext, [](ipc::Service& s) {
        // ImportServerPki pushes the same id, 1, for every import and stores nothing, so the ids
        // cannot tell two imports apart.
        rows(s, kSslContext, {{0, "SetOption", K::result, 0, 0}, {4, "ImportServerPki", K::push_u64, 1, 0}});
    });
}

ipc::ServicePtr make_friend_service() {
    return ipc::make_service(kFriend, [](ipc::Service& s) {
        // Both list commands push a zero u32 and write no output buffer, so a caller has to go by
        // the pushed value and not by the buffer's contents.
        rows(s, kFriend,
             {{10100, "GetFriendListIds", K::push_u32, 0, 0},
              {10101, "GetFriendList", K::push_u32, 0, 0},
              {10600, "DeclareOpenOnlinePlaySession", K::result, 0, 0},
              {10601, "DeclareCloseOnlinePlaySession", K::result, 0, 0},
              {10610, "UpdateUserPresence", K::result, 0, 0}});
    });
}

ipc::ServicePtr make_friend_notification() {
    return ipc::make_service(kFriendNotification, [](ipc::Service& s) {
        // Clear has nothing to reset, since GetEvent does not remember the events it hands out.
        cmd(s, kFriendNotification, 0, "GetEvent", one_event);
        rows(s, kFriendNotification, {{1, "Clear", K::result, 0, 0}});
    });
}

ipc::ServicePtr make_bcat_service() {
    return ipc::make_service(kBcat, [](ipc::Service& s) {
        // The sync request is refused at once, so no progress object is returned for the game to
        // poll.
        rows(s, kBcat, {{10100, "RequestSyncDeliveryCache", K::result, 0, kResultNoNetwork}});
    });
}

ipc::ServicePtr make_ldn_service() {
    return ipc::make_service(kLdn, [](ipc::Service& s) {
        // GetState stays 0 even after Initialize succeeds, because rows cannot record that a call
        // was made.
        rows(s, kLdn,
             {{0, "GetState", K::push_u32, 0, 0},
              {400, "Initialize", K::result, 0, 0},
              {401, "Finalize", K::result, 0, 0},
              {402, "InitializeSystem2", K::result, 0, 0}});
    });
}

// StartTask begins no work. The outcome is already fixed and is read through GetResult, which
// returns the no-network result even if the task was never started or was cancelled.
ipc::ServicePtr make_ntc_task() {
    return ipc::make_service(kNtcTask, [](ipc::Service& s) {
        rows(s, kNtcTask,
             {{0, "StartTask", K::result, 0, 0},
              {2, "GetResult", K::result, 0, kResultNoNetwork},
              {3, "Cancel", K::result, 0, 0}});
        cmd(s, kNtcTask, 1, "GetFinishNotificationEvent", one_event);
    });
}

} // namespace

// The permission commands answer through their result alone, 0 with no payload, while the queries
// 1031, 1032 and 1403 push a zero of the width each one returns. Changing a kind from push_u8 to
// push_u32 would change the reply's layout for the guest.
ipc::ServicePtr make_pctl_service() {
    return ipc::make_service(kPctl, [](ipc::Service& s) {
        rows(s, kPctl,
             {{1, "Initialize", K::result, 0, 0},
              {1001, "CheckFreeCommunicationPermission", K::result, 0, 0},
              {1013, "ConfirmStereoVisionPermission", K::result, 0, 0},
              {1018, "IsFreeCommunicationAvailable", K::result, 0, 0},
              {1031, "IsRestrictionEnabled", K::push_u8, 0, 0},
              {1032, "GetSafetyLevel", K::push_u32, 0, 0},
              {1403, "IsPairingActive", K::push_u8, 0, 0}});
    });
}

// The old and new command ids lead to the same factory, so a game gets the same general service
// whichever one its SDK uses.
ipc::ServicePtr make_nifm_static() {
    return ipc::make_service(kNifm, [](ipc::Service& s) {
        sub(s, kNifm, 4, "CreateGeneralServiceOld", make_nifm_general);
        sub(s, kNifm, 5, "CreateGeneralService", make_nifm_general);
    });
}

// Registration and monitoring succeed so that the socket library can start; the calls after that
// fail with -1 and errno 50. Close fails as well, which fits because Socket never handed out a
// descriptor.
ipc::ServicePtr make_bsd() {
    return ipc::make_service(kBsd, [](ipc::Service& s) {
        rows(s, kBsd, {{0, "RegisterClient", K::push_u32, 0, 0}, {1, "StartMonitoring", K::result, 0, 0}});
        cmd(s, kBsd, 2, "Socket", socket_failure);
        cmd(s, kBsd, 4, "Select", socket_failure);
        cmd(s, kBsd, 14, "Connect", socket_failure);
        cmd(s, kBsd, 26, "Close", socket_failure);
    });
}

ipc::ServicePtr make_ssl_service() {
    return ipc::make_service(kSsl, [](ipc::Service& s) {
        sub(s, kSsl, 0, "CreateContext", make_ssl_context);
        rows(s, kSsl, {{5, "SetInterfaceVersion", K::result, 0, 0}});
    });
}

// The port exists and can be opened, but the service is built with an empty command table.
ipc::ServicePtr make_nim_eca() {
    return ipc::make_service(kNim, {});
}

// Command 0 leads to the friend lists and presence calls, command 1 to the notification events;
// both are separate objects with their own tables.
ipc::ServicePtr make_friend_creator() {
    return ipc::make_service(kFriendCreator, [](ipc::Service& s) {
        sub(s, kFriendCreator, 0, "CreateFriendService", make_friend_service);
        sub(s, kFriendCreator, 1, "CreateNotificationService", make_friend_notification);
    });
}

// Reports are dropped without their buffers being read, yet each save returns 0, so the game has
// no failure to react to or retry. The older command ids are listed too, since each id needs its
// own row to be answered.
ipc::ServicePtr make_prepo() {
    return ipc::make_service(kPrepo, [](ipc::Service& s) {
        rows(s, kPrepo,
             {{10100, "SaveReportOld", K::result, 0, 0},
              {10101, "SaveReportWithUserOld", K::result, 0, 0},
              {10102, "SaveReportOld2", K::result, 0, 0},
              {10103, "SaveReportWithUserOld2", K::result, 0, 0},
              {10104, "SaveReport", K::result, 0, 0},
              {10105, "SaveReportWithUser", K::result, 0, 0},
              {10200, "RequestImmediateTransmission", K::result, 0, 0},
              {10300, "GetTransmissionStatus", K::push_u32, 0, 0}});
    });
}

// Both ids return the same kind of service. That works because none of its answers depend on
// whether Initialize was called.
ipc::ServicePtr make_pctl_factory() {
    return ipc::make_service(kPctlFactory, [](ipc::Service& s) {
        sub(s, kPctlFactory, 0, "CreateService", make_pctl_service);
        sub(s, kPctlFactory, 1, "CreateServiceWithoutInitialize", make_pctl_service);
    });
}

// The service object can be created, but creating delivery cache storage returns the no-network
// result with no object attached, so the game must check the result before using one.
ipc::ServicePtr make_bcat_creator() {
    return ipc::make_service(kBcatCreator, [](ipc::Service& s) {
        sub(s, kBcatCreator, 0, "CreateBcatService", make_bcat_service);
        rows(s, kBcatCreator, {{1, "CreateDeliveryCacheStorageService", K::result, 0, kResultNoNetwork}});
    });
}

// Creation succeeds; the object it returns accepts setup and teardown but has no commands for
// making or joining a session.
ipc::ServicePtr make_ldn_user_creator() {
    return ipc::make_service(kLdnCreator, [](ipc::Service& s) {
        sub(s, kLdnCreator, 0, "CreateUserLocalCommunicationService", make_ldn_service);
    });
}

// Resolve and ResolveEx clear the output buffer as well as failing, so a caller that ignores the
// result finds zeros and not leftover bytes. GetDeviceId differs from its neighbours in that its
// 16 zero bytes go into the response itself and not into a buffer.
ipc::ServicePtr make_nsd() {
    return ipc::make_service(kNsd, [](ipc::Service& s) {
        rows(s, kNsd,
             {{10, "GetSettingName", K::fill_out, 0, 0},
              {11, "GetEnvironmentIdentifier", K::fill_out, 0, 0},
              {12, "GetDeviceId", K::zeros, 16, 0},
              {20, "Resolve", K::fill_out, 0, kResultNoNetwork},
              {21, "ResolveEx", K::fill_out, 0, kResultNoNetwork}});
    });
}

ipc::ServicePtr make_resolver() {
    return ipc::make_service(kResolver, [](ipc::Service& s) {
        // Host not found: h_errno 1, errno 0, no bytes of answer.
        rows(s, kResolver,
             {{2, "GetHostByNameRequest", K::zeros, 12, 0},
              {6, "GetHostByNameRequestWithOptions", K::zeros, 12, 0},
              {12, "GetAddrInfoRequest", K::zeros, 12, 0},
              {14, "GetAddrInfoRequestWithOptions", K::zeros, 12, 0}});
    });
}

// Suspending and resuming the correction both succeed without effect, as no clock correction runs
// here.
ipc::ServicePtr make_ntc_static() {
    return ipc::make_service(kNtc, [](ipc::Service& s) {
        sub(s, kNtc, 0, "OpenEnsureNetworkClockAvailabilityService", make_ntc_task);
        rows(s, kNtc,
             {{100, "SuspendAutonomicTimeCorrection", K::result, 0, 0},
              {101, "ResumeAutonomicTimeCorrection", K::result, 0, 0}});
    });
}

// Match and Filter must agree: Match pushes 0 for any text, and Filter hands the text back
// unaltered, up to the copy limit.
ipc::ServicePtr make_ngct() {
    return ipc::make_service(kNgct, [](ipc::Service& s) {
        rows(s, kNgct, {{0, "Match", K::push_u8, 0, 0}});
        cmd(s, kNgct, 1, "Filter", pass_text_through);
    });
}

// The same pairing as in make_ngct, but Check pushes its 0 as a u32 where Match uses a single
// byte.
ipc::ServicePtr make_ngc() {
    return ipc::make_service(kNgc, [](ipc::Service& s) {
        rows(s, kNgc, {{0, "GetContentVersion", K::push_u32, 0, 0}, {1, "Check", K::push_u32, 0, 0}});
        cmd(s, kNgc, 2, "Mask", pass_text_through);
    });
}

ipc::ServicePtr make_notif() {
    return ipc::make_service(kNotif, [](ipc::Service& s) {
        // Row order carries no meaning, since each row names its own command id; 1000 may stand
        // before 500.
        rows(s, kNotif,
             {{1000, "Initialize", K::result, 0, 0}, {500, "ListAlarmSettings", K::push_u32, 0, 0}});
    });
}

namespace {

// The factory is a plain function pointer, which lets the table below be constexpr; a lambda with
// captures would not convert to it.
struct NetworkPort {
    const char* port;
    ipc::ServicePtr (*factory)();
};
// Ports that differ only in their suffix share a factory and so expose identical commands whatever
// the port's privilege. A further port needs only a row here, as register_network walks the whole
// table.
constexpr NetworkPort kNetworkPorts[] = {
    {"nifm:u", make_nifm_static},
    {"nifm:a", make_nifm_static},
    {"nifm:s", make_nifm_static},
    {"bsd:u", make_bsd},
    {"bsd:a", make_bsd},
    {"bsd:s", make_bsd},
    {"ssl", make_ssl_service},
    {"ssl:s", make_ssl_service},
    {"nim:eca", make_nim_eca},
    {"friend:u", make_friend_creator},
    {"friend:v", make_friend_creator},
    {"friend:m", make_friend_creator},
    {"friend:s", make_friend_creator},
    {"friend:a", make_friend_creator},
    {"prepo:u", make_prepo},
    {"prepo:a", make_prepo},
    {"prepo:a2", make_prepo},
    {"pctl", make_pctl_factory},
    {"pctl:s", make_pctl_factory},
    {"pctl:r", make_pctl_factory},
    {"pctl:a", make_pctl_factory},
    {"bcat:u", make_bcat_creator},
    {"bcat:a", make_bcat_creator},
    {"ldn:u", make_ldn_user_creator},
    {"nsd:u", make_nsd},
    {"nsd:a", make_nsd},
    {"sfdnsres", make_resolver},
    {"ntc", make_ntc_static},
    {"ngct:u", make_ngct},
    {"ngc:u", make_ngc},
    {"notif:a", make_notif},
};

} // namespace

// Hands over factories and not finished services, so this function builds none of the tables
// itself.
void register_network() {
    for (const NetworkPort& p : kNetworkPorts)
        ipc::register_service(p.port, p.factory);
    // The socket configuration interface has no commands of its own.
    ipc::register_service("bsdcfg",
                          [] { return ipc::make_service("nn::bsdsocket::cfg::ServerInterface", {}); });
    // The SDK's network-error handler has no applet to show: the newer-model replacement keeps
    // the game offline with this family's answer.
    for (const char* symbol : {"_ZN2nn4nifm31HandleNetworkRequestErrorResultEv",
                               "_ZN2nn4nifm17NetworkConnection31HandleNetworkRequestErrorResultEv"})
        set_sdk_host_body(symbol, nifm_handle_network_request_error_result);
}

} // namespace zelk::services
