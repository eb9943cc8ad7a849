// Child processes of the launcher's workers: started from an argument vector
// (never through a shell), hidden from the terminal's signals in a process
// group of their own, at a lower priority, with their output on pipes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "result.h"

namespace tervalis::platform {

// An open handle a child keeps across its start (the launcher's copy stays
// open too), with what keeps it open until the child has started.
struct Inherited {
    long handle = -1;
    std::shared_ptr<const void> owner;
};

struct ChildLaunch {
    std::string program; // a path, or a bare name looked up on the child's PATH
    std::vector<std::string> args;
    std::string cwd;                                      // empty: the launcher's own working folder
    std::vector<std::pair<std::string, std::string>> env; // added over the launcher's environment
    bool capture_output = true; // false: standard output and error go to the null device
    bool capture_errors = true; // false: standard error goes to the null device (err_fd stays -1)
    bool capture_stdout = true; // false (with capture_output): standard output goes to the null device
                                // while standard error is captured (out_fd stays -1)
    bool lower_priority = true; // false: the launcher's own priority (the game)
    // The child and everything it starts end when the launcher ends, even by
    // a kill (the set-up's tools: a build must not run on unseen beside the
    // next one); reap_child lets it go.
    bool end_with_launcher = false;
    // Handles the child inherits: a lock it then holds for as long as it
    // runs, a folder its loader reaches through one. Every other handle of
    // the launcher stays closed to it.
    std::vector<Inherited> inherit;
};

// A folder as one entry of the search list a child's loader reads from the
// library path variable: its path when the loader takes that as it stands;
// else a path through a handle on the folder that the child inherits (the
// loader splits the list at ":" and ";" and expands "$" names), so any folder
// a player may choose can be handed on. Fails with the system's error text
// when the folder cannot be opened.
struct LoaderEntry {
    std::string text;
    std::optional<Inherited> handle;
};
Result<LoaderEntry> loader_search_entry(const std::filesystem::path& folder);

struct Child {
    uint32_t pid = 0;
    int out_fd = -1; // -1 when the output is not captured
    int err_fd = -1;
};

// Starts the child leading its own process group, at priority +10, standard
// input from the null device. The failure text is the system's ("No such file
// or directory").
Result<Child> start_child(const ChildLaunch& launch);

// Reads what is there (blocking), retrying interrupted reads: the count, 0 at
// the end of input, -1 on an error.
long read_pipe(int fd, char* buffer, size_t size);
void close_pipe(int fd);

// Waits until the child has ended without reaping it, so its id cannot be
// reused while a cancel may still signal it. Gives the exit code (128 + the
// signal number for a child ended by a signal) or the system's error text.
Result<int> wait_child_exit(uint32_t pid);
// How a child ended: its exit code, or none when a signal ended it.
struct ChildEnd {
    std::optional<int> code;
};
// Whether the child has ended (waiting for it when `wait` is set), without
// reaping it: none while it runs, or the system's error text.
Result<std::optional<ChildEnd>> child_end(uint32_t pid, bool wait);
// Releases an ended child's id after wait_child_exit.
void reap_child(uint32_t pid);

// Starts the child with its output discarded and waits for it: its exit code,
// or none when it could not be started or waited for.
std::optional<int> run_and_wait(const ChildLaunch& launch);

// Ends the process and everything it started (its process group here); 0 does nothing.
void kill_process_tree(uint32_t pid);

// The launcher is stopping: every child started with end_with_launcher is
// ended now with its whole tree (their owners still reap them).
void end_children_of_launcher();

// Whether a process with this id exists (a zombie counts).
bool process_exists(uint32_t pid);

// This process's id.
uint32_t current_process_id();

// The separator of the PATH list here.
char path_list_separator();

// Writes the text and a line feed to standard output under one lock and flushes.
void print_console_line(const std::string& text);

} // namespace tervalis::platform
