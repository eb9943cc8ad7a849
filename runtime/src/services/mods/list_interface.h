#pragma once
// "tervalis.list" version 1: the pick-list interface code mods reach through get_interface.
namespace zelk::services::mods {

// Once per process, when code mods are started.
void register_list_interface();

} // namespace zelk::services::mods
