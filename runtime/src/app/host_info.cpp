// Host description: processor, power and handheld detection.
#include "app/host_info.h"

#include "core/config.h"
#include "core/log.h"
#include "platform/process.h"
#include "platform/processor.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace zelk {
namespace {

// A string of blanks only ends with b equal to e and gives "". The casts to unsigned char are
// needed because isspace accepts no negative value but EOF, and a plain char above 127 may be
// negative.
std::string trim_space(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Firmware power profiles in the words of the power plans the player knows.
struct NameMap {
    const char* from;
    const char* to;
};
constexpr NameMap kProfileNames[] = {
    {"performance", "High performance"},
    {"balanced-performance", "High performance"},
    {"balanced", "Balanced"},
    {"low-power", "Power saver"},
    {"quiet", "Power saver"},
    {"cool", "Power saver"},
};
constexpr NameMap kPreferenceNames[] = {
    {"performance", "best performance"}, {"balance_performance", "balanced"}, {"default", "balanced"},
    {"balance_power", "better battery"}, {"power", "best power efficiency"},
};

} // namespace

std::string power_report(const platform::PowerState& p) {
    std::string text;
    if (!p.platform_profile.empty()) {
        // A profile the table lacks keeps its raw name with the custom-plan note; a match replaces
        // the whole text, so "quiet" reads "power plan Power saver".
        std::string name = p.platform_profile + " (a custom plan)";
        for (const NameMap& m : kProfileNames)
            if (p.platform_profile == m.from) name = m.to;
        text = "power plan " + name;
    }
    if (!p.energy_preference.empty()) {
        // Unlike an unknown profile, an unknown preference loses its raw text and reads "power
        // mode other".
        const char* mode = "other";
        for (const NameMap& m : kPreferenceNames)
            if (p.energy_preference == m.from) mode = m.to;
        if (!text.empty()) text += ", ";
        text += std::string("power mode ") + mode;
    }
    if (p.source_known) {
        if (!text.empty()) text += ", ";
        text += p.on_mains == 1 ? "on mains power" : p.on_mains == 0 ? "ON BATTERY" : "power source unknown";
    }
    if (p.battery_percent >= 0 && p.battery_percent <= 100)
        text += ", battery " + std::to_string(p.battery_percent) + "%";
    if (p.battery_saver) text += ", BATTERY SAVER ON";
    return text.empty() ? "power plan unknown" : text;
}

std::string describe_power() {
    return power_report(platform::read_power_state());
}

// The sources are tried in order of authority: the player's setting, then the environment
// variable, then the board names. Any setting text outside the on and off words, such as "auto",
// falls through to detection. Each return path writes through reason, so it must not be null;
// steamdeck_env may be.
bool handheld_decision(const std::string& setting, const char* steamdeck_env, const std::string& product_in,
                       const std::string& family_in, std::string* reason) {
    std::string v = lower(trim_space(setting));
    if (v == "1" || v == "on" || v == "true" || v == "yes") {
        *reason = "[host] handheld = on";
        return true;
    }
    if (v == "0" || v == "off" || v == "false" || v == "no") {
        *reason = "[host] handheld = off";
        return false;
    }
    if (steamdeck_env) {
        size_t n = std::strlen(steamdeck_env);
        // The length is measured before trimming, so " 1 " counts as set while a "1" padded to 16
        // characters is ignored.
        if (n >= 1 && n <= 15 && lower(trim_space(steamdeck_env)) == "1") {
            *reason = "Steam's SteamDeck=1";
            return true;
        }
    }
    std::string product = lower(trim_space(product_in));
    std::string family = lower(trim_space(family_in));
    // The two product names must match whole. The family needs only the prefix, which rfind with
    // position 0 tests, so "Legion Go S 8" matches after lowering.
    if (product == "jupiter" || product == "galileo" || family.rfind("legion go s", 0) == 0) {
        *reason = "board " + product + " / " + family;
        return true;
    }
    *reason = "not a known handheld (board '" + product + "' / '" + family + "')";
    return false;
}

// Nothing is cached: each call reads the sources again and logs its answer. The optional owns the
// variable's text, so it has to outlive the pointer taken from it.
bool is_handheld() {
    std::optional<std::string> deck = platform::get_env("SteamDeck");
    std::string reason;
    bool yes = handheld_decision(get_string("host", "handheld", "auto"), deck ? deck->c_str() : nullptr,
                                 platform::read_board_value("product_name"),
                                 platform::read_board_value("product_family"), &reason);
    log_message(LOG_INFO, "host", "handheld: %s (%s)", yes ? "yes" : "no", reason.c_str());
    return yes;
}

} // namespace zelk
