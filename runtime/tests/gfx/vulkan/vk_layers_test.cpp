// The layer scan: the manifest reader, which layers and switches are taken, what a manifest may
// not set, and end to end with the real loader, which must report the layer as disabled.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_layers.h"

using namespace zelk::gfx;

namespace {
// Starts the reader at depth 0. The value comes back even when parsing failed, so callers must
// look at ok first. It is written on every call and needs no reset between texts.
JsonValue parse(const std::string& text, bool* ok) {
    JsonReader r;
    r.text = text;
    JsonValue v;
    r.parse_value(v, 0);
    *ok = r.ok;
    return v;
}

// Creates the missing parent folders first, since opening the stream would otherwise fail without
// a sound.
void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Only the first disable_environment entry may be taken. The others are two variables that matter
// to the whole process, a key containing "=", and a value that is a number instead of a string.
const char* kOverlayManifest = R"({
  "file_format_version": "1.0.0",
  "layer": {
    "name": "VK_LAYER_OW_OVERLAY", "type": "GLOBAL", "library_path": "./libow_overlay_missing.so",
    "api_version": "1.3.0", "implementation_version": "1", "description": "test overlay",
    "disable_environment": {"DISABLE_VK_LAYER_OW_OVERLAY_1": "", "PATH": "/tmp/evil", "LD_PRELOAD": "/tmp/evil.so",
                            "A=B": "1", "DISABLE_NUMBER": 5}
  }
})";
} // namespace

TEST(VkLayers, ManifestReader) {
    bool ok = false;
    JsonValue v = parse(
        R"( {"a": "x\u00e9\n\"q\"\/", "n": -12.5e3, "t": true, "z": null, "arr": [1, "two", {"k": []}], "a": "dup"} )",
        &ok);
    ASSERT_TRUE(ok);
    // Type 3 is an object, and type 0 further down is a number. The size is 6 because both "a"
    // entries are kept; json_member returns the earlier one.
    ASSERT_EQ(v.type, 3u);
    ASSERT_EQ(v.object.size(), 6u);
    EXPECT_EQ(json_member(v, "a")->string, "x\xc3\xa9\n\"q\"/") << "the first of duplicate keys";
    EXPECT_EQ(json_member(v, "n")->type, 0u);
    EXPECT_EQ(json_member(v, "arr")->array.size(), 3u);
    EXPECT_EQ(json_member(v, "arr")->array[2].object[0].first, "k");
    EXPECT_EQ(json_member(v, "missing"), nullptr);

    struct Bad {
        const char* what;
        std::string text;
    };
    // Each text breaks one rule, and ok is the only sign of failure. The last one is well formed
    // but nested too deeply: 40 levels are refused where 32 pass.
    const Bad bad[] = {
        {"unterminated string", R"({"a": "x)"},
        {"missing colon", R"({"a" "x"})"},
        {"trailing comma", R"({"a": 1,})"},
        {"empty token", R"([1,,2])"},
        {"empty text", "   "},
        {"40 nested arrays", std::string(40, '[') + std::string(40, ']')},
    };
    for (const Bad& b : bad) {
        parse(b.text, &ok);
        EXPECT_FALSE(ok) << b.what;
    }
    parse(std::string(32, '[') + std::string(32, ']'), &ok);
    EXPECT_TRUE(ok) << "32 levels are allowed";
}

// The bool passed to collect_layer takes a layer even though its own fields do not match. The scan
// test below needs this too, as there only the file name overwolf_overlay.json gives the layer
// away.
TEST(VkLayers, CollectTakesOverlayLayersAndOnlyTheirDisableSwitches) {
    auto log = vktest::open_test_log();
    bool ok = false;
    JsonValue manifest = parse(kOverlayManifest, &ok);
    ASSERT_TRUE(ok);
    const JsonValue& layer = *json_member(manifest, "layer");
    std::set<std::string> names;
    std::map<std::string, std::string> vars;
    collect_layer(layer, false, names, vars);
    EXPECT_TRUE(names.empty()) << "neither the path nor the name nor the library names the overlay";
    collect_layer(layer, true, names, vars);
    EXPECT_EQ(names, std::set<std::string>{"VK_LAYER_OW_OVERLAY"});
    // The manifest gives the switch an empty value, but "1" is what gets stored. PATH, LD_PRELOAD,
    // A=B and DISABLE_NUMBER are all missing from the map, so a manifest cannot change unrelated
    // variables.
    EXPECT_EQ(vars, (std::map<std::string, std::string>{{"DISABLE_VK_LAYER_OW_OVERLAY_1", "1"}}));
    const std::string text = vktest::log_text(log);
    EXPECT_NE(text.find("layer VK_LAYER_OW_OVERLAY: refused disable_environment key 'PATH'"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("refused disable_environment key 'LD_PRELOAD'"), std::string::npos);

    // Here the bool is false and the name says nothing, so the match has to come from the library
    // path.
    JsonValue by_library = parse(
        R"({"name": "VK_LAYER_x", "library_path": "C:\\Program Files\\Overwolf\\ow-graphics-vulkan.dll"})",
        &ok);
    names.clear();
    collect_layer(by_library, false, names, vars);
    EXPECT_EQ(names.count("VK_LAYER_x"), 1u);
    // The match ignores case but not punctuation: "OW-Graphics" counts, while "OW_" in a layer
    // name does not.
    EXPECT_TRUE(names_overwolf("OW-Graphics"));
    EXPECT_FALSE(names_overwolf("VK_LAYER_OW_OVERLAY"));
}

// The whole scan in the loader's own folders (XDG_DATA_HOME here), then an instance made with
// VK_LOADER_DEBUG=layer: the loader itself reports the overlay disabled.
TEST(VkLayers, ScanDisablesTheLayerForTheRealLoader) {
    // The child starts as a fresh process, and the variables are set inside its block, so the
    // parent's environment stays as it was.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto home = vktest::test_dir() / "data";
    std::filesystem::remove_all(home);
    write(home / "vulkan/implicit_layer.d/overwolf_overlay.json", kOverlayManifest);
    // The description alone is 2 MiB. The layer name would match, so its absence from the final
    // list shows that a file of this size is not taken.
    write(home / "vulkan/implicit_layer.d/huge.json",
          "{\"layer\": {\"name\": \"VK_LAYER_OVERWOLF_HUGE\", \"description\": \"" +
              std::string(2u << 20, 'x') + "\"}}");
    // An unrelated layer, which must not appear in the disable list.
    write(home / "vulkan/explicit_layer.d/other.json",
          R"({"layer": {"name": "VK_LAYER_OTHER", "library_path": "x.so"}})");
    // The player's own list has to survive whole, with the new name added after a comma. At more
    // than 5000 characters it would show any cut made by a short fixed buffer.
    const std::string player_list = "VK_LAYER_PLAYER_" + std::string(5000, 'A');
    // The child reports by exit code, 10 to 15, one for each step that can fail, because failed
    // expectations inside it would not reach the parent. The scan is called twice, and a second
    // pass that did its work again would append the name twice. VK_LOADER_DEBUG is set before the
    // loader is loaded, and the loader's own message on stderr is the final proof.
    EXPECT_EXIT(
        {
            setenv("XDG_DATA_HOME", home.c_str(), 1);
            setenv("VK_LOADER_LAYERS_DISABLE", player_list.c_str(), 1);
            auto log = vktest::open_test_log();
            scan_vulkan_layers_once();
            scan_vulkan_layers_once();
            const char* list = std::getenv("VK_LOADER_LAYERS_DISABLE");
            const char* sw = std::getenv("DISABLE_VK_LAYER_OW_OVERLAY_1");
            if (!list || std::string(list) != player_list + ",VK_LAYER_OW_OVERLAY") std::exit(10);
            if (!sw || std::string(sw) != "1") std::exit(11);
            if (std::string(std::getenv("PATH") ? std::getenv("PATH") : "") == "/tmp/evil") std::exit(12);
            const std::string text = vktest::log_text(log);
            if (text.find("disabled 1 installed Overwolf Vulkan layer(s) for this process "
                          "(VK_LOADER_LAYERS_DISABLE=VK_LAYER_PLAYER_") == std::string::npos)
                std::exit(13);
            setenv("VK_LOADER_DEBUG", "layer", 1);
            std::string reason;
            if (!load_vulkan_loader(&reason)) std::exit(14);
            VkApplicationInfo app = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
            app.apiVersion = VK_API_VERSION_1_3;
            VkInstanceCreateInfo ci = vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
            ci.pApplicationInfo = &app;
            VkInstance instance = VK_NULL_HANDLE;
            if (vk_entry_points.vkCreateInstance(&ci, nullptr, &instance) != VK_SUCCESS) std::exit(15);
            load_vulkan_instance(instance);
            vk_entry_points.vkDestroyInstance(instance, nullptr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Layer \"VK_LAYER_OW_OVERLAY\" forced disabled because name matches filter of env var "
        "'VK_LOADER_LAYERS_DISABLE'");
}

// Both children exit with 0 only if VK_LOADER_LAYERS_DISABLE does not exist afterwards, so the
// variable must not be set in the environment that runs the tests. The first child has a matching
// manifest but the scan is switched off.
TEST(VkLayers, NothingFoundChangesNothingAndTheSwitchSkipsTheScan) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto home = vktest::test_dir() / "data";
    std::filesystem::remove_all(home);
    write(home / "vulkan/implicit_layer.d/overwolf.json", kOverlayManifest);
    EXPECT_EXIT(
        {
            setenv("ZELK_GFX_DISABLE_OVERWOLF_LAYERS", "false", 1);
            set_layer_manifest_dirs({(home / "vulkan/implicit_layer.d").string()});
            scan_vulkan_layers();
            std::exit(std::getenv("VK_LOADER_LAYERS_DISABLE") ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    // Here the scan does run, on a folder that does not exist. That is no error, and it must not
    // create an empty variable.
    EXPECT_EXIT(
        {
            set_layer_manifest_dirs({(home / "nothing").string()});
            scan_vulkan_layers();
            std::exit(std::getenv("VK_LOADER_LAYERS_DISABLE") ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}
