/*
 * Keeps a title's saves in numbered slot folders by putting the slot's name in front of each path
 * the hook passes in. Paths go to the current slot, or to the picked slot while save mode lasts;
 * the commit that ends save mode makes the picked slot current. start() sets the root and resets
 * the state, and until then rewrite() leaves paths alone. Methods lock mutex_ and call one another
 * while holding it, so it has to be recursive. Folders made directly on the host are reported to
 * the attached volume through import().
 */
#include "services/save/save_slots.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/settings_file.h"
#include "guest/title_info.h"
#include "services/save/save_attribute.h"
#include "services/save/save_folder.h"
#include "services/save/save_path_hook.h"
#include "services/save/save_volume.h"

namespace zelk::services {

namespace fs = std::filesystem;

namespace {

// How long a scan for slots with a save is reused before the disk is read again.
constexpr uint64_t kRefreshNs = 500'000'000;
// How long after the last rewritten path the slot rows still count as changing.
constexpr uint64_t kRowsChangingNs = 3'000'000'000;
constexpr int kSlotCount = 1000;

// The buffer fits three digits and the terminator, so i must be 0 to 999; 7 gives "007".
std::string slot_name(int i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%03d", i);
    return buf;
}

// Looks at the entry itself without following it, so a link to a folder does not count. A missing
// path or an error gives false.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

} // namespace

bool is_slot_name(const std::string& text) {
    return text.size() == 3 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

SaveSlots::SaveSlots(Clock clock) : clock_(std::move(clock)) {}

uint64_t SaveSlots::now() const {
    return clock_ ? clock_() : now_ns();
}

// Forgets everything of an earlier run except the attached volume. No folder is made here; a
// slot's folder appears on its first write or on New Game.
void SaveSlots::start(const fs::path& root, const std::string& starting_slot) {
    std::lock_guard lock(mutex_);
    root_ = root;
    current_ = is_slot_name(starting_slot) ? starting_slot : "000";
    previous_.clear();
    with_save_.clear();
    refreshed_ = false;
    save_list_.clear();
    save_mode_ = false;
    picked_.clear();
    pending_ = false;
    rewritten_ = false;
}

void SaveSlots::attach_volume(std::weak_ptr<SaveVolume> volume) {
    std::lock_guard lock(mutex_);
    volume_ = std::move(volume);
}

fs::path SaveSlots::save_root() const {
    std::lock_guard lock(mutex_);
    return root_;
}

std::string SaveSlots::current_slot() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void SaveSlots::forget_previous_slot() {
    std::lock_guard lock(mutex_);
    previous_.clear();
}

std::string SaveSlots::previous_slot() const {
    std::lock_guard lock(mutex_);
    return previous_;
}

// Tells the volume about a folder that was made on the host and not through it. Callers hold
// mutex_, which guards volume_. Nothing happens when the volume is gone, as the weak pointer does
// not keep it alive.
void SaveSlots::import(const std::string& path) {
    if (auto v = volume_.lock()) v->import_from_host(path);
}

bool SaveSlots::set_save_slot(const std::string& slot) {
    {
        std::lock_guard lock(mutex_);
        // Takes effect before the setting is written, so a false return means the slot is in use
        // for this run but was not stored for the next one.
        current_ = slot;
    }
    std::string error;
    if (!save_setting("qorn", "save_slot", slot, &error)) {
        log_message(LOG_WARN, "qorn.saveslot", "cannot write [qorn] save_slot: %s", error.c_str());
        return false;
    }
    return true;
}

bool SaveSlots::slot_folder_exists(const std::string& slot) const {
    return !root_.empty() && is_dir(root_ / slot);
}

// An "Auto" folder is what marks a slot as holding a save; a slot folder without one counts as
// new.
bool SaveSlots::slot_has_auto_save(const std::string& slot) const {
    std::lock_guard lock(mutex_);
    return !root_.empty() && is_slot_name(slot) && is_dir(root_ / slot / "Auto");
}

fs::path SaveSlots::slot_path(const std::string& slot) const {
    std::lock_guard lock(mutex_);
    return root_ / slot;
}

std::vector<std::string> SaveSlots::slot_folders() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    if (root_.empty()) return out;
    std::error_code ec;
    // A scan error ends the loop and keeps the names found so far.
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_slot_name(name) && is_dir(it->path())) out.push_back(name);
    }
    // Directory order is unspecified. With three digits each, text order is also number order.
    std::sort(out.begin(), out.end());
    return out;
}

std::string SaveSlots::new_slot_name() const {
    std::lock_guard lock(mutex_);
    // A name that any entry holds (even a stray file) cannot become a slot folder.
    std::set<std::string> taken;
    std::error_code ec;
    if (!root_.empty())
        for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec))
            taken.insert(it->path().filename().string());
    // The lowest free number wins: with 000 and 002 taken the result is 001. The name is empty
    // when all are taken.
    for (int i = 0; i < kSlotCount; ++i)
        if (!taken.count(slot_name(i))) return slot_name(i);
    return {};
}

// Rebuilds with_save_, the sorted list of slots that hold a save; the caller holds mutex_. Pass
// force after changing folders or before a decision that needs the disk's present state, since a
// scan younger than kRefreshNs is otherwise reused.
void SaveSlots::refresh_saves(bool force) {
    const uint64_t t = now();
    if (!force && refreshed_ && t - refreshed_at_ < kRefreshNs) return;
    refreshed_ = true;
    refreshed_at_ = t;
    with_save_.clear();
    for (const std::string& slot : slot_folders())
        if (is_dir(root_ / slot / "Auto")) with_save_.push_back(slot);
}

std::vector<std::string> SaveSlots::slots_with_save() {
    std::lock_guard lock(mutex_);
    refresh_saves(false);
    return with_save_;
}

// Prefers the current slot, then the previous one, then the lowest with a save. With saves in 003
// and 007, current 005 and previous 007, the answer is 007; with no previous slot it is 003. Empty
// when no slot has a save.
std::string SaveSlots::continue_slot() {
    std::lock_guard lock(mutex_);
    refresh_saves(false);
    auto holds = [&](const std::string& s) {
        return !s.empty() && std::find(with_save_.begin(), with_save_.end(), s) != with_save_.end();
    };
    if (holds(current_)) return current_;
    if (holds(previous_)) return previous_;
    return with_save_.empty() ? std::string() : with_save_.front();
}

// Differs from continue_action() when no slot has a save: this one returns the current slot, that
// one an empty string.
std::string SaveSlots::reset_save_slot() {
    std::lock_guard lock(mutex_);
    const std::string pick = continue_slot();
    if (pick.empty()) return current_;
    if (pick != current_) set_save_slot(pick);
    return pick;
}

std::string SaveSlots::continue_action() {
    std::lock_guard lock(mutex_);
    const std::string slot = continue_slot();
    if (!slot.empty() && slot != current_) set_save_slot(slot);
    return slot;
}

std::string SaveSlots::step_slot(int direction) {
    std::lock_guard lock(mutex_);
    // Must come before the test below, as this call is what refreshes with_save_. When the list is
    // not empty, the slot returned is in it.
    const std::string from = continue_slot();
    if (with_save_.empty()) return {};
    const long n = static_cast<long>(with_save_.size());
    long i = std::find(with_save_.begin(), with_save_.end(), from) - with_save_.begin();
    // The second modulo wraps steps below zero, since % keeps the sign: with n = 3, i = 0 and
    // direction -1, (-1 % 3 + 3) % 3 gives 2, the last slot.
    i = ((i + direction) % n + n) % n;
    const std::string to = with_save_[static_cast<size_t>(i)];
    if (to != current_) set_save_slot(to);
    return to;
}

NewGameSlot SaveSlots::new_game_slot() {
    std::lock_guard lock(mutex_);
    // Ends a pending save first, or the new game's paths would still go to the picked slot.
    save_mode_ = false;
    NewGameSlot out;
    if (root_.empty()) {
        out.slot = current_;
        return out;
    }
    const std::string fresh = new_slot_name();
    if (fresh.empty()) {
        out.refused = true;
        out.slot = current_;
        out.message = "all 1000 save slots (000 to 999) hold a folder in " + root_.string() +
                      ": New Game does not start; delete a slot folder you no longer need (or its save "
                      "with Delete Save) to free one";
        log_message(LOG_WARN, "qorn.saveslot", "%s", out.message.c_str());
        return out;
    }
    out.slot = fresh;
    // The current slot is free when it has no folder yet. It is used as it stands, and rewrite()
    // makes the folder on the first write.
    if (fresh == current_) return out;
    std::error_code ec;
    fs::create_directories(root_ / fresh, ec);
    // create_directories reports no error for a link to an existing folder, so the result is
    // tested again. On failure the game goes on in the current slot.
    if (ec || !is_dir(root_ / fresh)) {
        out.slot = current_;
        out.message = "cannot make slot " + fresh + " (" + (ec ? ec.message() : "not a folder") +
                      "): the new game uses slot " + current_;
        log_message(LOG_WARN, "qorn.saveslot", "cannot make slot %s (%s): the new game uses slot %s",
                    fresh.c_str(), ec ? ec.message().c_str() : "not a folder", current_.c_str());
        return out;
    }
    const fs::path global = root_ / current_ / "Global";
    // Carries the Global save over to the new slot. It does not make the slot count as holding a
    // save, and a failed copy only logs a warning.
    if (is_dir(global) && !fs::exists(root_ / fresh / "Global")) {
        fs::copy(global, root_ / fresh / "Global", fs::copy_options::recursive, ec);
        if (ec)
            log_message(LOG_WARN, "qorn.saveslot",
                        "New Game: cannot copy slot %s's Global save (%s): slot %s starts without it",
                        current_.c_str(), ec.message().c_str(), fresh.c_str());
    }
    import("/" + fresh);
    refresh_saves(true);
    // Must run before set_save_slot() overwrites current_. Remembering the old slot lets
    // continue_slot() return to it until the new one has an Auto folder; a slot without a save is
    // not worth going back to.
    if (std::find(with_save_.begin(), with_save_.end(), current_) != with_save_.end()) previous_ = current_;
    set_save_slot(fresh);
    log_message(LOG_INFO, "qorn.saveslot", "New Game: slot %s in use", fresh.c_str());
    return out;
}

// Lists the free slot first, then each slot folder, with or without a save. The forced refresh
// brings with_save_ up to date too, as slot_name_at() continues into it.
std::vector<std::string> SaveSlots::build_save_list() {
    std::lock_guard lock(mutex_);
    save_list_.clear();
    if (root_.empty()) return save_list_;
    const std::string fresh = new_slot_name();
    if (!fresh.empty()) save_list_.push_back(fresh);
    for (const std::string& slot : slot_folders())
        save_list_.push_back(slot);
    refresh_saves(true);
    return save_list_;
}

// Rows run through save_list_ and then with_save_. With four rows in the save list and saves in
// 000 and 003, row 5 becomes index 1 and gives 003. A row past both gives an empty name.
std::string SaveSlots::slot_name_at(size_t row) const {
    std::lock_guard lock(mutex_);
    if (row < save_list_.size()) return save_list_[row];
    row -= save_list_.size();
    if (row < with_save_.size()) return with_save_[row];
    return {};
}

size_t SaveSlots::save_list_size() const {
    std::lock_guard lock(mutex_);
    return save_list_.size();
}

void SaveSlots::begin_save_mode(const std::string& slot, uint64_t duration_ns) {
    std::lock_guard lock(mutex_);
    if (!is_slot_name(slot)) return;
    if (slot != current_ && !root_.empty() && is_dir(root_ / slot / "Auto")) {
        // Saving over another slot: keep what it held.
        const fs::path bak = root_ / (slot + ".bak");
        const fs::path tmp = root_ / (slot + ".bak.tmp");
        std::error_code ec;
        fs::remove_all(tmp, ec);
        // Copies to a temporary name, so a copy that fails halfway leaves the earlier backup in
        // place. Names ending in ".bak" are not slot names and so stay out of the lists.
        fs::copy(root_ / slot, tmp, fs::copy_options::recursive, ec);
        if (!ec) {
            // The old backup has to go first, because a rename cannot replace a folder that has
            // contents.
            fs::remove_all(bak, ec);
            fs::rename(tmp, bak, ec);
        }
        if (ec) {
            fs::remove_all(tmp, ec);
            log_message(LOG_WARN, "qorn.saveslot",
                        "Save: cannot keep slot %s in %s (%s): its old contents are not kept", slot.c_str(),
                        bak.string().c_str(), ec.message().c_str());
        } else {
            import("/" + slot + ".bak");
            log_message(LOG_INFO, "qorn.saveslot", "Save: slot %s's old contents kept in %s", slot.c_str(),
                        bak.string().c_str());
        }
    }
    // Reached even when the backup failed: the save goes ahead, and only the old contents are not
    // kept.
    save_mode_ = true;
    picked_ = slot;
    save_deadline_ = now() + duration_ns;
}

void SaveSlots::end_save_mode() {
    std::lock_guard lock(mutex_);
    save_mode_ = false;
}

bool SaveSlots::in_save_mode() {
    std::lock_guard lock(mutex_);
    // Save mode expires here, when someone asks, and not by a timer. It is already over at the
    // deadline itself, so a save that never commits stops redirecting paths.
    if (save_mode_ && now() >= save_deadline_) save_mode_ = false;
    return save_mode_;
}

std::string SaveSlots::picked_slot() const {
    std::lock_guard lock(mutex_);
    return picked_;
}

// A commit in save mode completes the save and makes the picked slot current. Outside save mode,
// or after the deadline, it changes nothing.
void SaveSlots::note_commit() {
    std::lock_guard lock(mutex_);
    if (!in_save_mode()) return;
    save_mode_ = false;
    if (picked_ == current_) return;
    refresh_saves(true);
    // Done before the switch below, while current_ still names the slot being left.
    if (std::find(with_save_.begin(), with_save_.end(), current_) != with_save_.end()) previous_ = current_;
    set_save_slot(picked_);
    log_message(LOG_INFO, "qorn.saveslot", "Save: slot %s saved, now in use", picked_.c_str());
}

void SaveSlots::note_continue_entry(uint64_t menu, uint64_t entry) {
    std::lock_guard lock(mutex_);
    pending_ = true;
    pending_menu_ = menu;
    pending_entry_ = entry;
}

// Hands out a noted entry once; a newer note replaces one not yet taken. The outputs are untouched
// when it returns false.
bool SaveSlots::take_pending_continue(uint64_t* menu, uint64_t* entry) {
    std::lock_guard lock(mutex_);
    if (!pending_) return false;
    pending_ = false;
    *menu = pending_menu_;
    *entry = pending_entry_;
    return true;
}

// Prefixes the slot folder. For slot 012, "" and "/" become "/012", "/Auto/x" becomes
// "/012/Auto/x" and "Auto" becomes "/012/Auto".
void SaveSlots::rewrite(const char*, std::string* path, int for_write) {
    std::lock_guard lock(mutex_);
    if (root_.empty() || !path) return;
    const std::string slot = in_save_mode() ? picked_ : current_;
    if (!is_slot_name(slot)) return;
    last_rewrite_ = now();
    rewritten_ = true;
    // Something is about to be made inside the slot, so its own folder has to exist first. Other
    // calls leave a missing slot missing.
    if (for_write && !is_dir(root_ / slot)) {
        std::error_code ec;
        fs::create_directories(root_ / slot, ec);
        import("/" + slot);
    }
    *path =
        (path->empty() || *path == "/") ? "/" + slot : "/" + slot + (path->front() == '/' ? "" : "/") + *path;
}

bool SaveSlots::rows_changing() const {
    std::lock_guard lock(mutex_);
    return rewritten_ && now() - last_rewrite_ < kRowsChangingNs;
}

SaveSlots& save_slots() {
    // Not deleted, so a late path callback can still use it while static objects are destroyed at
    // exit.
    static SaveSlots* slots = new SaveSlots();
    return *slots;
}

void rewrite_save_path(const char* service_name, std::string* path, int for_write) {
    save_slots().rewrite(service_name, path, for_write);
}

fs::path title_save_root() {
    const TitleInfo& title = title_info();
    SaveAttribute a;
    a.program_id = title.program_id;
    a.user_id[0] = title.uid_high;
    a.user_id[1] = title.uid_low;
    a.type = SaveDataType::Account;
    return save_folder() / save_volume_relative_path(a);
}

bool start_save_slots() {
    if (!get_bool("qorn", "save_slots", true)) return false;
    const std::string slot = get_string("qorn", "save_slot", "000");
    // The root and slot are set before the hook goes in, since rewrite() passes paths through
    // unchanged while the root is empty.
    save_slots().start(title_save_root(), is_slot_name(slot) ? slot : "000");
    set_save_path_hook(&rewrite_save_path);
    return true;
}

std::string slot_row_text(const SaveSlots& slots, size_t row) {
    const std::string slot = slots.slot_name_at(row);
    return slot.empty() ? std::string() : "Slot " + slot;
}

std::string slot_row_value(SaveSlots& slots, size_t row, bool armed, ChapterNameFn chapter) {
    // Held across all the calls below, so the row still means the same slot from the name lookup
    // to the date. They lock it again on this thread.
    std::lock_guard lock(slots.mutex());
    const std::string slot = slots.slot_name_at(row);
    if (slot.empty()) return {};
    // Only rows after the save list load a slot, so only those ask for the second press.
    if (armed && row >= slots.save_list_size()) return "Press A again to load";
    if (!slots.slot_has_auto_save(slot)) return "New";
    const fs::path auto_folder = slots.slot_path(slot) / "Auto";
    // The save's date: the newest change inside its Auto folder.
    std::error_code ec;
    fs::file_time_type newest = fs::last_write_time(auto_folder, ec);
    for (fs::directory_iterator it(auto_folder, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code, so one unreadable entry is skipped and does not end the loop,
        // which stops on ec.
        std::error_code tec;
        const auto t = fs::last_write_time(it->path(), tec);
        if (!tec && t > newest) newest = t;
    }
    const std::time_t when = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(newest)));
    char date[32] = "";
    // The date stays empty when the time cannot be converted to local time.
    if (const std::tm* tm = std::localtime(&when)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", tm);
    std::string out = chapter ? chapter(auto_folder) : std::string();
    if (!out.empty()) out += "  ";
    return out + date;
}

namespace {

std::string op_continue() {
    return save_slots().continue_action();
}
std::string op_step(int direction) {
    return save_slots().step_slot(direction);
}
std::string op_row_text(size_t row) {
    return slot_row_text(save_slots(), row);
}
std::string op_row_value(size_t row, bool armed, ChapterNameFn chapter) {
    return slot_row_value(save_slots(), row, armed, chapter);
}

constexpr SaveSlotTitleOperations kTitleOperations = {op_continue, op_step, op_row_text, op_row_value};

} // namespace

const SaveSlotTitleOperations& save_slot_title_operations() {
    return kTitleOperations;
}

} // namespace zelk::services
