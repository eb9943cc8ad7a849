// The router of the page's 47 named commands: finds the command, reads its
// arguments, runs it inline or as a task on the launcher's pool, and answers
// exactly once through the reply channel.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app.h"
#include "command_args.h"
#include "json_read.h"

namespace tervalis {

struct Answer {
    enum class Kind { Json, Bytes, Error };
    Kind kind = Kind::Json;
    std::string body; // compact JSON text, raw bytes, or the error sentence
    // An error's HTTP status on the browser bridge: 400 for a request the command refused, 502
    // when the request was fine but a server behind the command failed or could not be reached.
    int http_status = 400;

    static Answer json(const ojson& value) { return {Kind::Json, compact_json(value)}; }
    static Answer json_text(std::string text) { return {Kind::Json, std::move(text)}; }
    static Answer bytes(std::string data) { return {Kind::Bytes, std::move(data)}; }
    static Answer error(std::string text) { return {Kind::Error, std::move(text)}; }
    static Answer upstream_error(std::string text) { return {Kind::Error, std::move(text), 502}; }
};

using Reply = std::function<void(Answer)>;
using CommandBody = Answer (*)(App&, const CommandArgs&);

struct CommandInfo {
    const char* name;
    bool task;                     // runs on the task pool rather than inside the call
    std::span<const ArgSpec> args; // in the order of the body's parameters
    CommandBody body;              // none: its subsystem is not in this build yet
    const char* area;              // what is missing, for the "not in this build" answer
};

std::span<const CommandInfo> command_table();
const CommandInfo* find_command(std::string_view name);

// "Command {} not found": the shell's answer to a name the router refused.
std::string command_not_found(std::string_view name);
// The one answer of every command whose subsystem is not in this build yet.
std::string not_in_build(std::string_view area);

// Routes one call. False when the name is no command: nothing was answered and
// the shell answers command_not_found. Inline commands have answered when this
// returns; task commands answer later from a pool thread.
bool invoke_handler(App& app, const std::string& name, ojson args, Reply reply);

} // namespace tervalis
