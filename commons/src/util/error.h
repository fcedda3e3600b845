#pragma once
// Errors as values: a message and an optional chain of causes, outermost first.
#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace installer_commons::util {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    // The plain text: this error's own message alone.
    const std::string& message() const { return message_; }
    // The chained text: "outer: inner: innermost".
    std::string chain() const;
    // The debug text: the message, then, when there are causes, a blank line, "Caused by:"
    // and one line per cause (indented by four blanks, or numbered from 0 when there are two
    // or more).
    std::string debug() const;
    const Error* cause() const { return cause_.get(); }
    // Puts a context message above this error.
    Error context(std::string message) const& { return Error(std::move(message), *this); }
    Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

    bool operator==(const Error& other) const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

// std::expected that the compiler will not let a caller drop: ignoring a Result or a Status
// warns (and fails the `ci` build), since a dropped one is a failure nobody hears of. A
// deliberate drop is written `(void)call();` with a comment that says why.
template <typename T>
class [[nodiscard]] Expected : public std::expected<T, Error> {
    using Base = std::expected<T, Error>;

public:
    using Base::Base;
    using Base::operator=;
    Expected() = default;
    Expected(Base base) : Base(std::move(base)) {}

    // Compared as std::expected (its own comparison with "any value" would take the other
    // Expected as a value of T when T compares with anything, as JSON values do).
    template <typename Left, typename Right>
        requires std::same_as<Left, Expected> && std::same_as<Right, Expected>
    friend bool operator==(const Left& a, const Right& b) {
        return static_cast<const Base&>(a) == static_cast<const Base&>(b);
    }
};

template <typename T>
using Result = Expected<T>;
using Status = Expected<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace installer_commons::util

// Propagates the error of an expression yielding std::expected; evaluates to its value.
#define QV_TRY(expr)                                                   \
    ({                                                                 \
        auto&& qv_try_result_ = (expr);                                \
        if (!qv_try_result_) return std::unexpected(std::move(qv_try_result_).error()); \
        std::move(qv_try_result_).value();                             \
    })
// Same, for an expression of type std::expected<void, E>.
#define QV_TRY_VOID(expr)                                              \
    do {                                                               \
        auto&& qv_try_result_ = (expr);                                \
        if (!qv_try_result_) return std::unexpected(std::move(qv_try_result_).error()); \
    } while (0)
