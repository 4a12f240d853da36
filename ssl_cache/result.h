// Error values of the updater.
//
// Every operation that can fail returns an `Error` (empty = success) or a
// `Result<T>` (a value or an error). No exception leaves an operation:
// library calls that may throw are wrapped where they are made. Wrapping an
// error keeps its text and puts a fixed prefix in front, so the log shows the
// whole chain in one line.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ssl_cache {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}

    // An error from errno, with the system's description.
    static Error FromErrno(int err);
    // An error from errno, prefixed by the operation and path ("open /x: ...").
    static Error FromErrno(const std::string &op, const std::string &path, int err);

    explicit operator bool() const { return failed_; }
    const std::string &Text() const { return text_; }

private:
    std::string text_;
    bool failed_ = false;
};

template <typename T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error err) : err_(std::move(err)) {}

    bool Ok() const { return !err_; }
    const Error &Err() const { return err_; }
    T &Value() { return *value_; }
    const T &Value() const { return *value_; }
    // The value, or `fallback` on failure (the failure is then the caller's to log).
    T ValueOr(T fallback) const { return value_ ? *value_ : std::move(fallback); }

private:
    std::optional<T> value_;
    Error err_;
};

}  // namespace ssl_cache
