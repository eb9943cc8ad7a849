/*
 * Answers account requests for a single user whose id and nickname come from title_info(). Both
 * ports share the command table of setup_common, so a change there reaches the application and the
 * system alike. From it the guest can get a profile object or an account manager, each with a
 * table of its own. The count, existence, list and profile answers are written separately but have
 * to keep describing the same one user.
 */
#include "services/acc/account_service.h"

#include "services/misc/guest_buffer.h"

#include "guest/title_info.h"
#include "ipc/service_helpers.h"
#include "services/acc/acc_commands.h"

#include <algorithm>
#include <cstring>

namespace zelk::services {
namespace {

// Expects the 16-byte id at the start of the request; both halves have to match.
bool is_our_user(const ipc::Request& in) {
    return in.read<uint64_t>(0) == title_info().uid_high && in.read<uint64_t>(8) == title_info().uid_low;
}

// Writes the user id into output buffer 0 when it fits; pushes nothing.
uint32_t list_users(ipc::Request& in, ipc::Response&) {
    const ipc::IpcBuffer b = in.out_buffer(0);
    // Filling comes first so that the slots after the user hold zeros: a 128-byte buffer has room
    // for eight ids, and seven stay zero.
    fill_guest_buffer(b, 0);
    if (b.size >= 16) {
        const uint64_t id[2] = {title_info().uid_high, title_info().uid_low};
        write_guest_buffer(b, id, 16);
    }
    return 0;
}

// ProfileBase: the user id, a u64 edit time, the nickname (32 bytes, NUL-padded).
void push_profile_base(ipc::Response& out) {
    uint8_t base[kProfileBaseSize] = {};
    const uint64_t id[2] = {title_info().uid_high, title_info().uid_low};
    std::memcpy(base, id, 16);
    const std::string& name = title_info().account_nickname;
    // The name starts at 0x18, after 16 id bytes and 8 zero bytes of edit time. Copying at most 31
    // of its 32 bytes keeps a closing NUL from the zeroed array.
    std::memcpy(base + 0x18, name.data(), std::min<size_t>(name.size(), 0x1F));
    out.push_bytes(base, sizeof base);
}

void setup_profile(ipc::Service& s) {
    s.add(0, "Get", [](ipc::Request& in, ipc::Response& out) {
        const ipc::IpcBuffer b = in.out_buffer(0);
        const uint8_t empty[kUserDataSize] = {};
        write_guest_buffer(b, empty, sizeof empty);
        push_profile_base(out);
        return 0u;
    });
    s.add(1, "GetBase", [](ipc::Request&, ipc::Response& out) {
        push_profile_base(out);
        return 0u;
    });
    // The 0 here and the 0 from LoadImage have to agree: there is no picture, and LoadImage leaves
    // the guest's buffer alone.
    s.add(10, "GetImageSize", [](ipc::Request&, ipc::Response& out) {
        out.push_u32(0);
        return 0u;
    });
    s.add(11, "LoadImage", [](ipc::Request&, ipc::Response& out) {
        out.push_u32(0);
        return 0u;
    });
}

void setup_manager(ipc::Service& s) {
    s.add(0, "CheckAvailability", [](ipc::Request&, ipc::Response& out) {
        out.push_u8(0);
        return 0u;
    });
    s.add(1, "GetAccountId", [](ipc::Request&, ipc::Response& out) {
        out.push_u64(title_info().uid_low);
        return 0u;
    });
}

void setup_common(ipc::Service& s) {
    s.add(0, "GetUserCount", [](ipc::Request&, ipc::Response& out) {
        out.push_u32(1);
        return 0u;
    });
    s.add(1, "GetUserExistence", [](ipc::Request& in, ipc::Response& out) {
        out.push_u8(is_our_user(in) ? 1 : 0);
        return 0u;
    });
    s.add(2, "ListAllUsers", list_users);
    s.add(3, "ListOpenUsers", list_users);
    s.add(4, "GetLastOpenedUser", get_last_opened_user);
    s.add(5, "GetProfile", [](ipc::Request& in, ipc::Response& out) {
        // Checked before the profile is made, so a failed answer carries no object. The success
        // value has to stay 0u, since both returns must give the lambda one type.
        if (!is_our_user(in)) return kAccountResultUserNotFound;
        out.push_object(make_profile());
        return 0u;
    });
    s.add(50, "IsUserRegistrationRequestPermitted", [](ipc::Request&, ipc::Response& out) {
        out.push_u8(0);
        return 0u;
    });
    // Can share the handler of GetLastOpenedUser because one user leaves only one choice.
    s.add(51, "TrySelectUserWithoutInteraction", get_last_opened_user);
    s.add(100, "InitializeApplicationInfo", ipc::accept("acc", "InitializeApplicationInfo"));
    s.add(101, "GetBaasAccountManagerForApplication", ipc::returns_object(make_account_manager));
    s.add(140, "InitializeApplicationInfoV2", ipc::accept("acc", "InitializeApplicationInfoV2"));
    s.add(150, "IsUserAccountSwitchLocked", [](ipc::Request&, ipc::Response& out) {
        out.push_u8(0);
        return 0u;
    });
}

} // namespace

void setup_app(ipc::Service& s) {
    setup_common(s);
}
void setup_sys(ipc::Service& s) {
    setup_common(s);
}
ipc::ServicePtr make_profile() {
    return ipc::make_service("nn::account::profile::IProfile", setup_profile);
}
ipc::ServicePtr make_account_manager() {
    return ipc::make_service("nn::account::baas::IManagerForApplication", setup_manager);
}

} // namespace zelk::services
