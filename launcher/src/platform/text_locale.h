// Names in archives are UTF-8; the reading library converts them to the
// calling thread's character set, which in a run without the window (no
// toolkit set the locale) is plain ASCII, so every other name fails. While an
// object of this class lives, the calling thread's character set is UTF-8;
// other threads and the rest of the locale are left alone.
#pragma once

namespace tervalis::platform {

class Utf8TextScope {
  public:
    Utf8TextScope();
    ~Utf8TextScope();
    Utf8TextScope(const Utf8TextScope&) = delete;
    Utf8TextScope& operator=(const Utf8TextScope&) = delete;

  private:
    void* made_ = nullptr; // the locale made for this scope
    void* previous_ = nullptr;
};

} // namespace tervalis::platform
