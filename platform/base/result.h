#pragma once

#include <optional>
#include <string>
#include <utility>

namespace velmora {

// What a failure means for a repeat of the same request.
enum class ErrorKind {
    Other,       // not a transport failure, or nothing known
    NotSent,     // the request cannot have reached the server (refused, unresolved, connect
                 // time-out, reset before the request was written): safe to repeat
    Interrupted, // the transfer broke after the request may have been carried out (reset or
                 // time-out while waiting for the answer)
    Refused,     // the service refused the credentials for good: no repeat or restart helps
};

// The outcome of an operation that yields nothing: empty on success, otherwise the text the log
// shows. Built once, where the failure is understood.
class [[nodiscard]] Error {
public:
    Error() = default;

    static Error Fail(std::string text, ErrorKind kind = ErrorKind::Other) {
        Error error;
        error.text_ = std::move(text);
        error.kind_ = kind;
        return error;
    }

    // True when this is a failure.
    explicit operator bool() const { return text_.has_value(); }
    const std::string& Text() const {
        static const std::string kNone;
        return text_ ? *text_ : kNone;
    }
    ErrorKind Kind() const { return kind_; }

private:
    std::optional<std::string> text_;
    ErrorKind kind_ = ErrorKind::Other;
};

// A value or the Error that prevented it; shaped like std::expected.
template <typename T> class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}

    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return has_value(); }

    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

    const Error& error() const { return error_; }

private:
    std::optional<T> value_;
    Error error_;
};

} // namespace velmora
