#include "platform/text_locale.h"

#include <locale.h>

namespace tervalis::platform {

Utf8TextScope::Utf8TextScope() {
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!utf8) return; // the thread keeps its own; ASCII names still read
    made_ = utf8;
    previous_ = ::uselocale(utf8);
}

Utf8TextScope::~Utf8TextScope() {
    if (!made_) return;
    ::uselocale(static_cast<locale_t>(previous_));
    ::freelocale(static_cast<locale_t>(made_));
}

} // namespace tervalis::platform
