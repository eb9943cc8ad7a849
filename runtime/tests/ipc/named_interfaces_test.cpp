// The named-interface registry: the name rule, versioned lookup and the built-in "nxp.nxmod".
#include "ipc/named_interfaces.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

using namespace zelk::ipc;

TEST(NamedInterfaces, NxmodHandsBackTheContext) {
    int context = 0;
    // The result is compared with the address of a local variable, so a fixed object in the
    // registry could not pass. Version 0 accepts whichever version is registered, while another
    // number must match exactly.
    EXPECT_EQ(get_interface(&context, "nxp.nxmod", 1), &context);
    EXPECT_EQ(get_interface(&context, "nxp.nxmod", 0), &context);
    EXPECT_EQ(get_interface(&context, "nxp.nxmod", 2), nullptr);
    EXPECT_EQ(get_interface(&context, "nxp.unknown", 0), nullptr);
    // The built-in entry already holds this name in the process-wide registry, so a second
    // registration is refused.
    EXPECT_FALSE(register_interface(interface_registry(), "nxp.nxmod", 1, &context));
}

TEST(NamedInterfaces, NameRule) {
    // 63 + 1 + 63 = 127 characters are accepted; one more is not.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b');
    struct Case {
        std::string name;
        bool ok;
    };
    // A name needs at least two parts joined by dots, none of them empty. The parts use lower-case
    // letters, digits and hyphens; a hyphen may end a part, as in "9a.b-", but not begin one.
    const Case cases[] = {
        {"nxp.nxmod", true},  {"tervalis.list", true}, {"a.b.c", true},        {"x-1.2y", true},
        {"9a.b-", true},      {longest, true},         {longest + "c", false}, {"nxmod", false},
        {"", false},          {"nxp..nxmod", false},   {".nxp.nxmod", false},  {"nxp.nxmod.", false},
        {"Nxp.nxmod", false}, {"nxp.-mod", false},     {"nxp.nx_mod", false},  {"nxp.nx mod", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_interface_name(c.name.c_str()), c.ok) << c.name;
    EXPECT_FALSE(is_interface_name(nullptr));
}

TEST(NamedInterfaces, RegistrationAndVersions) {
    // A registry of its own keeps these entries out of the process-wide one.
    InterfaceRegistry registry;
    static int object = 0;
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b');
    EXPECT_TRUE(register_interface(registry, "tervalis.list", 3, &object));
    EXPECT_TRUE(register_interface(registry, longest.c_str(), 1, &object));
    EXPECT_FALSE(register_interface(registry, (longest + "c").c_str(), 1, &object));
    // The name alone is the key, so a different version does not make a second entry.
    EXPECT_FALSE(register_interface(registry, "tervalis.list", 4, &object)); // duplicate
    // Version 0 means any version in a lookup, so an entry cannot be registered under it.
    EXPECT_FALSE(register_interface(registry, "test.zero", 0, &object));
    // An entry needs an object or a factory.
    EXPECT_FALSE(register_interface(registry, "test.empty", 1, nullptr, nullptr));
    EXPECT_FALSE(register_interface(registry, "Test.upper", 1, &object));

    EXPECT_EQ(lookup_interface(registry, "tervalis.list", 3, nullptr), &object);
    EXPECT_EQ(lookup_interface(registry, "tervalis.list", 4, nullptr), nullptr);
    EXPECT_EQ(lookup_interface(registry, longest.c_str(), 1, nullptr), &object);
    EXPECT_EQ(lookup_interface(registry, "TERVALIS.list", 0, nullptr), nullptr); // case-sensitive

    // A factory gets the caller's context and the entry's argument (0).
    auto factory = [](void* context, uint64_t argument) -> void* {
        // Context plus one differs from the bare context pointer, so the match below proves the
        // factory ran.
        return argument == 0 ? static_cast<char*>(context) + 1 : nullptr;
    };
    EXPECT_TRUE(register_interface(registry, "test.factory", 1, nullptr, factory));
    char buffer[2];
    EXPECT_EQ(lookup_interface(registry, "test.factory", 1, buffer), buffer + 1);
}

// Malformed names are refused before the lock: a lookup finishes while another thread holds it
// (one that waited for the lock would never finish: the test's timeout ends it).
TEST(NamedInterfaces, MalformedNamesSkipTheLock) {
    InterfaceRegistry& registry = interface_registry();
    std::unique_lock lock(registry.mutex);
    for (const char* name : {"Nxp.nxmod", "nxp..nxmod", "nxpnxmod"}) {
        // Without launch::async the call could be deferred and run inside get() on this thread,
        // which already holds the lock.
        auto result = std::async(std::launch::async, [name] { return get_interface(nullptr, name, 0); });
        EXPECT_EQ(result.get(), nullptr) << name;
    }
}
