// Builds without GTK: there is no window, only the browser bridge.
#include "platform/desktop_window.h"

namespace tervalis {
namespace {

class NoDialogs : public DialogFacility {
  public:
    std::optional<DialogChoice> pick(const DialogRequest&) override { return std::nullopt; }
};

} // namespace

bool desktop_init() {
    return false;
}
void desktop_post(std::function<void()> job) {
    job();
}
DialogFacility& desktop_dialogs() {
    static NoDialogs d;
    return d;
}
Status desktop_run(App&, const AppContext&, std::function<void()>) {
    return Status::failure(kRunFailed);
}

} // namespace tervalis
