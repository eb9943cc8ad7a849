#pragma once
// Switching off, for this process only, implicit Vulkan layers known to interfere (overlay
// layers of the Overwolf kind): their manifests are read before the Vulkan loader loads, and
// the loader's disable list and the layers' own disable switches are set in the environment.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zelk::gfx {

struct JsonMember;
struct JsonValue {
    uint32_t type = 0; // 0 none (numbers, booleans, null), 1 string, 2 array, 3 object
    std::string string;
    std::vector<JsonValue> array;
    std::vector<JsonMember> object; // not std::pair: clang 14 cannot make one of an incomplete type
};
struct JsonMember {
    std::string key;
    JsonValue value;
};

struct JsonReader {
    std::string text;
    size_t pos = 0;
    bool ok = true;
    void parse_value(JsonValue& out, int depth);
    void parse_string(std::string& out);
    void skip_space();
};

const JsonValue* json_member(const JsonValue& object, const std::string& key);
bool names_overwolf(const std::string& text);
void collect_layer(const JsonValue& layer, bool path_names_overwolf, std::set<std::string>& names,
                   std::map<std::string, std::string>& variables);

// The manifest folders scanned here (the loader's standard implicit and explicit layer folders
// under the XDG data and configuration folders); tests may replace them.
void set_layer_manifest_dirs(const std::vector<std::string>& dirs);
std::vector<std::string> layer_manifest_dirs();

void scan_vulkan_layers();
void scan_vulkan_layers_once();

} // namespace zelk::gfx
