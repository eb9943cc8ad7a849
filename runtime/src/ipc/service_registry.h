#pragma once
// The service registry: console service ports by name.
namespace zelk::ipc {

// Registers every port of the service families, once.
void register_all_services();

} // namespace zelk::ipc
