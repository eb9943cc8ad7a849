#pragma once
// Every console service family's ports, registered in the service registry at start-up.
namespace zelk::services {

// Registers every port of the service families, once.
void register_all_services();

} // namespace zelk::services
