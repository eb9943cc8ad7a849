// Calls a router command the way the page does and waits for its answer.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "command_router.h"

namespace tervalis::testing {

inline Answer call_command(App& app, const std::string& name, const ojson& args = ojson::object()) {
    std::promise<Answer> answered;
    EXPECT_TRUE(invoke_handler(app, name, args, [&](Answer a) { answered.set_value(std::move(a)); }));
    return answered.get_future().get();
}

} // namespace tervalis::testing
