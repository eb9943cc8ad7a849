/*
 * Answers the language, region, firmware version and lock-screen commands. The two set-up
 * functions bind command numbers to handlers, which keep no state of their own: values come from
 * title_info(), language_code_value() and the lock-screen flag. Single values are pushed into the
 * response, while language lists and the firmware record go to the guest's output buffer 0.
 */
#include "services/set/settings_service.h"

#include "services/misc/guest_buffer.h"

#include "guest/title_info.h"
#include "services/am/am_commands.h"
#include "services/set/lock_screen_flag.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zelk::services {
namespace {

// The console's first list stops before the languages added later (indexes 15 and up).
constexpr uint32_t kFirstListLanguages = 15;
constexpr size_t kFirmwareVersionSize = 0x100;

// Writes the codes of languages 0 to count - 1, eight bytes each, as far as the buffer has room,
// and pushes how many fitted. A 0x40-byte buffer gets 8 codes even when count is 15; a null buffer
// gets none, and the command still succeeds.
uint32_t push_language_codes(ipc::Request& in, ipc::Response& out, uint32_t count) {
    const ipc::IpcBuffer b = in.out_buffer(0);
    const uint32_t fit = b.address ? uint32_t(std::min<uint64_t>(count, b.size / 8)) : 0;
    for (uint32_t i = 0; i < fit; ++i) {
        const uint64_t code = language_code_value(int(i));
        write_guest_buffer(b, &code, 8, 8 * i);
    }
    out.push_u32(fit);
    return 0;
}

// The firmware version record: major, minor, micro, a pad byte, the revision, then the platform,
// the version hash, the display version and the display title as texts.
uint32_t fill_firmware_version(ipc::Request& in, ipc::Response&) {
    const ipc::IpcBuffer b = in.out_buffer(0);
    // A buffer that cannot hold the whole record is refused, so the guest does not get a partial
    // one.
    if (!b.address || b.size < kFirmwareVersionSize) return 0xCA01;
    uint8_t record[kFirmwareVersionSize] = {};
    // The zeros matter: sscanf leaves a number it cannot match untouched, so the text "5.1" gives
    // 5, 1, 0.
    unsigned major = 0, minor = 0, micro = 0;
    const std::string& text = title_info().firmware;
    std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &micro);
    record[0] = uint8_t(major);
    record[1] = uint8_t(minor);
    record[2] = uint8_t(micro);
    // The record starts zeroed, so fields that are not filled here stay 0 and the texts are padded
    // with zeros.
    std::memcpy(record + 0x08, "NX", 2);
    char display[0x18] = {};
    std::snprintf(display, sizeof display, "%u.%u.%u", major, minor, micro);
    // The display text takes 0x68 to 0x7F and the title 0x80 to 0xFF, which ends exactly at the
    // record's size. Changing one array's length means moving the other's offset.
    std::memcpy(record + 0x68, display, sizeof display);
    char title[0x80] = {};
    std::snprintf(title, sizeof title, "Firmware %s", display);
    std::memcpy(record + 0x80, title, sizeof title);
    return write_guest_buffer(b, record, sizeof record) ? 0 : 0xCA01;
}

} // namespace

void setup_set(ipc::Service& s) {
    s.add(0, "GetLanguageCode", [](ipc::Request&, ipc::Response& out) {
        out.push_u64(language_code_value(title_info().language));
        return 0u;
    });
    s.add(1, "GetAvailableLanguageCodes", [](ipc::Request& in, ipc::Response& out) {
        return push_language_codes(in, out, kFirstListLanguages);
    });
    s.add(2, "MakeLanguageCode", [](ipc::Request& in, ipc::Response& out) {
        out.push_u64(language_code_value(int(in.read<uint32_t>(0))));
        return 0u;
    });
    s.add(3, "GetAvailableLanguageCodeCount", [](ipc::Request&, ipc::Response& out) {
        // Must match the limit that command 1 passes, since a guest can size its buffer from this
        // count. Commands 5 and 6 pair up the same way with kLanguageCount.
        out.push_u32(kFirstListLanguages);
        return 0u;
    });
    s.add(4, "GetRegionCode", [](ipc::Request&, ipc::Response& out) {
        out.push_u32(uint32_t(title_info().region));
        return 0u;
    });
    s.add(5, "GetAvailableLanguageCodes2",
          [](ipc::Request& in, ipc::Response& out) { return push_language_codes(in, out, kLanguageCount); });
    s.add(6, "GetAvailableLanguageCodeCount2", [](ipc::Request&, ipc::Response& out) {
        out.push_u32(kLanguageCount);
        return 0u;
    });
}

void setup_set_sys(ipc::Service& s) {
    s.add(3, "GetFirmwareVersion", fill_firmware_version);
    s.add(4, "GetFirmwareVersion2", fill_firmware_version);
    s.add(7, "GetLockScreenFlag", [](ipc::Request&, ipc::Response& out) {
        out.push_u8(lock_screen_flag() ? 1 : 0);
        return 0u;
    });
    s.add(8, "SetLockScreenFlag", [](ipc::Request& in, ipc::Response&) {
        // An empty payload counts as false, so a request without input clears the flag instead of
        // failing.
        set_lock_screen_flag(lock_screen_flag_from_input(in.payload, size_t(in.payload_size)));
        return 0u;
    });
}

} // namespace zelk::services
