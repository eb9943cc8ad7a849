#pragma once
// Save slots: the game has one save location; the runtime gives it folders "000" to "999" under
// the save root (the host folder of the title's account save), one of them in use. Every save
// path of the game is rewritten into the slot in use ("/Auto/x" -> "/007/Auto/x"). A slot holds
// a save when its "Auto" folder exists. The title-screen patch of the port layer drives these
// operations from the game's menus; all state sits under one lock, shared with the save file
// system through the path rewrite.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelk::services {

class SaveVolume;

// The outcome of New Game's slot choice.
struct NewGameSlot {
    bool refused = false; // no slot is free: New Game must not start (message says why)
    std::string slot;     // the slot the new game uses
    std::string message;  // the refusal or the problem met, for the log and the player
};

class SaveSlots {
  public:
    using Clock = std::function<uint64_t()>; // nanoseconds, steady
    explicit SaveSlots(Clock clock = nullptr);

    // Sets the save root and the slot in use (a starting slot that is not three digits gives
    // "000"); forgets everything else.
    void start(const std::filesystem::path& root, const std::string& starting_slot);
    // The volume over the save root, when the game's save is open: changes the slots make to
    // the folder are handed to its staging copy (see SaveVolume::import_from_host).
    void attach_volume(std::weak_ptr<SaveVolume> volume);

    std::filesystem::path save_root() const;
    std::string current_slot() const;
    std::string previous_slot() const;
    // A Load chose its slot: Continue no longer falls back to the slot played before.
    void forget_previous_slot();

    // Makes the slot current and writes [qorn] save_slot; a failed write is logged ("cannot
    // write [qorn] save_slot: %s") and the slot stays current for this run.
    bool set_save_slot(const std::string& slot);
    // Drops the slot in use for the slot Continue would load (the same resolution, so Delete
    // Save and Continue act on the slot their labels show); keeps it when no slot holds a save.
    std::string reset_save_slot();
    bool slot_has_auto_save(const std::string& slot) const;
    std::filesystem::path slot_path(const std::string& slot) const;
    // The first three-digit name with no folder yet; empty when all 1,000 exist.
    std::string new_slot_name() const;

    // Existing slot folders, in name order (read from the folder each time).
    std::vector<std::string> slot_folders() const;
    // Slots holding a save, read from the folder at most every 500 ms (changes made here
    // refresh it at once).
    std::vector<std::string> slots_with_save();
    // The slot Continue loads: the slot in use when it holds a save, else the previous slot
    // when it holds one, else the first slot with a save; empty when none holds one.
    std::string continue_slot();

    // Continue chosen: its slot becomes the slot in use; returns it (empty: nothing to load).
    std::string continue_action();
    // Left/right on Continue and Delete Save: the next or previous slot holding a save, from
    // the one Continue shows, wrapping around; returns the new slot (empty when none).
    std::string step_slot(int direction);
    // New Game: a fresh slot, made, with the "Global" save of the slot in use copied into it;
    // the slot in use becomes the previous slot when it holds a save. Refuses when all slots
    // exist, rather than saving a new game over slot "999".
    NewGameSlot new_game_slot();

    // The save list of the Save entry: the slot a new save would create first (when one is
    // free), then every slot folder; the Load rows that follow are the slots with a save.
    std::vector<std::string> build_save_list();
    // The slot of a row: save-list rows, then Load rows; empty past the end.
    std::string slot_name_at(size_t row) const;
    size_t save_list_size() const;

    // Save mode: the game's next save goes to the picked slot until the deadline. Picking a
    // slot that holds a save, other than the slot in use, first keeps its contents in
    // "<slot>.bak" beside it (replacing an older copy).
    void begin_save_mode(const std::string& slot, uint64_t duration_ns);
    void end_save_mode();
    bool in_save_mode();
    std::string picked_slot() const;
    // The game committed its save: in save mode the picked slot has just been saved to, so it
    // becomes the slot in use (the one before it the previous slot) and save mode ends.
    void note_commit();

    // The title cursor's pending (menu, Continue entry) pair.
    void note_continue_entry(uint64_t menu, uint64_t entry);
    bool take_pending_continue(uint64_t* menu, uint64_t* entry);

    // The rewrite itself: "/" + slot + path, the slot being the picked one in save mode, else
    // the slot in use; with for_write the slot folder is made first. Records the time.
    void rewrite(const char* service_name, std::string* path, int for_write);
    // True within 3 s of the last rewrite (the save list's rows may be changing).
    bool rows_changing() const;

    std::recursive_mutex& mutex() const { return mutex_; }

  private:
    uint64_t now() const;
    void refresh_saves(bool force);
    void import(const std::string& slot_path_in_volume);
    bool slot_folder_exists(const std::string& slot) const;

    Clock clock_;
    mutable std::recursive_mutex mutex_;
    std::filesystem::path root_;
    std::string current_;
    std::string previous_;
    std::vector<std::string> with_save_;
    uint64_t refreshed_at_ = 0;
    bool refreshed_ = false;
    std::vector<std::string> save_list_;
    bool save_mode_ = false;
    std::string picked_;
    uint64_t save_deadline_ = 0;
    bool pending_ = false;
    uint64_t pending_menu_ = 0, pending_entry_ = 0;
    uint64_t last_rewrite_ = 0;
    bool rewritten_ = false;
    std::weak_ptr<SaveVolume> volume_;
};

// True for exactly three decimal digits.
bool is_slot_name(const std::string& text);

// The process-wide save slots.
SaveSlots& save_slots();
// The save-path callback that the port layer registers when [qorn] save_slots is on.
void rewrite_save_path(const char* service_name, std::string* path, int for_write);
// Port-layer start-up of the slots: with [qorn] save_slots on (default true), starts the
// process-wide slots at the title's save root with [qorn] save_slot (default "000", kept only
// when it is three digits) and registers rewrite_save_path; false (and nothing read or
// registered beyond save_slots) when it is off.
bool start_save_slots();
// The save root of the slots: the host folder of the title's account save.
std::filesystem::path title_save_root();

// The chapter label of a slot's save, given by the port layer from the slot's Auto folder.
using ChapterNameFn = std::string (*)(const std::filesystem::path& auto_folder);

// The save-slot operations the title-screen patch installs as thunks.
struct SaveSlotTitleOperations {
    std::string (*continue_action)();    // "qorn.saveslot.continue"
    std::string (*step)(int direction);  // "qorn.saveslot.prev" (-1), "next" (+1)
    std::string (*row_text)(size_t row); // "Slot 007"
    // "<chapter>  <date>" for a slot with a save, "New" for a slot without one, "Press A again
    // to load" for the armed Load row.
    std::string (*row_value)(size_t row, bool armed, ChapterNameFn chapter);
};
const SaveSlotTitleOperations& save_slot_title_operations();

// Row text and value on any slots (the process-wide operations use save_slots()).
std::string slot_row_text(const SaveSlots& slots, size_t row);
std::string slot_row_value(SaveSlots& slots, size_t row, bool armed, ChapterNameFn chapter);

} // namespace zelk::services
