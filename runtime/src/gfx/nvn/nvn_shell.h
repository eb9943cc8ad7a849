#pragma once
// The NVN shell: an HLE thunk for every NVN proc-table name.
namespace zelk::nvn {

// Once per process.
void install_nvn_shell();

} // namespace zelk::nvn
