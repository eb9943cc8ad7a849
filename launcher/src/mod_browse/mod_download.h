// Downloading a mod file of the browse screen into a fresh folder of the
// system's temporary folder, bounded in size, checked against its SHA-256,
// with the mod's thumbnail beside it, and opened as an install session.
#pragma once

#include <filesystem>
#include <optional>

#include "events.h"
#include "mod_browse/site_client.h"
#include "mod_install/session.h"

namespace tervalis::browse {

inline constexpr uint64_t kDownloadLimit = 4294967296ull;
inline constexpr uint64_t kThumbnailLimit = 2097152;
inline constexpr const char* kDownloadPrefix = "tv-mod-dl-";

// `hub` may be null (no events). A file its listing gives no checksum for is
// downloaded only when `unverified` says the player agreed to that.
Result<mods::Inspection> download_mod(const EventHub* hub, const std::filesystem::path& mods_dir,
                                      const BrowseModItem& item, const BrowseFile& file,
                                      bool unverified = false);
// Saves "thumb.<ext>" in the folder; none when it cannot be fetched or is empty or too large.
std::optional<std::filesystem::path> fetch_thumbnail(const std::optional<std::string>& url,
                                                     const std::filesystem::path& folder);
// The eight keys of "source.json", in byte order.
ojson source_record(const BrowseModItem& item, const BrowseFile& file);
// Download folders of other processes older than an hour go; this process's stay.
void remove_download_leftovers(const std::filesystem::path& temp_dir);

} // namespace tervalis::browse
