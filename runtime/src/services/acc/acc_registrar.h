#pragma once
// Ports of the account family: "acc:u0" (application) and "acc:u1" (system).
namespace zelk::services {
void register_acc();
} // namespace zelk::services
