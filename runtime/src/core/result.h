#pragma once
// The host side's answer type: a value, or one line saying why there is none. Functions that can
// fail return a Result<T> (or a Status when there is no value) rather than a bool beside an
// out-parameter for the reason.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zelk {

template <class T> class Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {} // NOLINT: implicit by design
    static Result failure(std::string message) { return Result(Tag{}, std::move(message)); }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    const std::string& error() const { return std::get<1>(v_); }

  private:
    struct Tag {};
    Result(Tag, std::string message) : v_(std::in_place_index<1>, std::move(message)) {}
    std::variant<T, std::string> v_;
};

// Success, or one line saying what failed.
class Status {
  public:
    Status() = default;
    static Status failure(std::string message) { return Status(std::move(message)); }
    bool ok() const { return !message_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return *message_; }

  private:
    explicit Status(std::string message) : message_(std::move(message)) {}
    std::optional<std::string> message_;
};

} // namespace zelk
