#pragma once
// Loads the console's time-zone rule record from a TZif file (RFC 8536) the way the tz library
// loads a zone: the file's 64-bit transitions, then its footer's POSIX TZ rule unrolled over
// 401 years with the go-back / go-ahead flags set when the rule repeats every 400 years.
#include "services/time/time_zone_rules.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk::services {

// Fills the rule from the file's bytes; false (rule left as UTC) for a file it cannot read:
// not TZif, truncated, leap seconds, an unknown footer, or more types or characters than fit.
bool tzif_to_rule(const uint8_t* data, size_t size, TimeZoneRule& rule);

// A zone name that names a file inside the zone folder: letters, digits, '_', '-', '+', '/',
// no empty, "." or ".." component and no leading '/'.
bool valid_zone_name(const std::string& zone);

// Reads "<folder>/<zone>" (folder "/usr/share/zoneinfo" when empty) into the rule; false (rule
// left as UTC) when the name is not valid or the file does not load.
bool load_zone_rule(const std::string& zone, TimeZoneRule& rule, const std::string& folder = {});

} // namespace zelk::services
