/*
 * Answers an account command with the title's user id, pushed high half first, and reports
 * success.
 */
#include "services/acc/acc_commands.h"

#include "guest/title_info.h"

namespace zelk::services {

uint32_t get_last_opened_user(ipc::Request&, ipc::Response& response) {
    const TitleInfo& title = title_info();
    response.push_u64(title.uid_high);
    response.push_u64(title.uid_low);
    return 0;
}

} // namespace zelk::services
