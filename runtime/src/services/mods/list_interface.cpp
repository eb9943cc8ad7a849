/*
 * Publishes the function that opens a pick list as version 1 of the named interface
 * "tervalis.list", once however often it is called.
 */
#include "services/mods/list_interface.h"

#include <qorn/mod_api.h>

#include <mutex>

#include "ipc/named_interfaces.h"
#include "services/mods/mod_api.h"

namespace zelk::services::mods {

void register_list_interface() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Static because the registry is handed its address.
        static const QornListInterface list{sizeof(QornListInterface), 1, mod_api_open_pick_list};
        ipc::register_interface(ipc::interface_registry(), "tervalis.list", 1,
                                const_cast<QornListInterface*>(&list));
    });
}

} // namespace zelk::services::mods
