// Errors as values: every fallible operation returns Result<T>. An Error carries the
// sentence the user sees; wrap() puts context in front ("context: cause").
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velkin {

// A few failures callers must tell apart without parsing text.
enum class ErrorCode {
    unspecified,
    notFound,   // a file, record or key that does not exist
    timeout,
    canceled,
    tooLarge,
    untrusted,  // end-to-end encryption: "their keys are not trusted", also when wrapped
    certificate,         // the server's certificate was refused (accounts/certs.h certError)
    conflict,            // the server ended the session: another login took the same resource
    refusedUnencrypted,  // a message left unsent because it could not go encrypted
    loginRefused,        // the server refused the account's credentials: trying again won't help
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorCode code = ErrorCode::unspecified)
        : message_(std::move(message)), code_(code) {}

    const std::string& message() const { return message_; }
    ErrorCode code() const { return code_; }
    bool is(ErrorCode code) const { return code_ == code; }

private:
    std::string message_;
    ErrorCode code_ = ErrorCode::unspecified;
};

template <class T>
using Result = std::expected<T, Error>;

// fail("unknown account") as a return value of any Result<T>.
inline std::unexpected<Error> fail(std::string message, ErrorCode code = ErrorCode::unspecified) {
    return std::unexpected<Error>(Error(std::move(message), code));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
    return fail(fmt::format(format, std::forward<Args>(args)...));
}

// "context: cause", keeping the cause's code.
inline Error wrap(Error cause, std::string_view context) {
    std::string text;
    text.reserve(context.size() + 2 + cause.message().size());
    text.append(context).append(": ").append(cause.message());
    return Error(std::move(text), cause.code());
}

inline std::unexpected<Error> failWrap(Error cause, std::string_view context) {
    return std::unexpected<Error>(wrap(std::move(cause), context));
}

}  // namespace velkin

// One line per fallible step in a function that returns a Result:
//   VELKIN_TRY(features, startStream(deadline));   // declares `features` from the value
//   VELKIN_TRY_VOID(write(header, deadline));      // for a Result<void>
// On an error the enclosing function returns it unchanged; the _PREFIX forms return it wrapped
// as "context: cause", keeping its code.
#define VELKIN_TRY_JOIN_(a, b) a##b
#define VELKIN_TRY_NAME_(line) VELKIN_TRY_JOIN_(velkinTryResult, line)

#define VELKIN_TRY(name, expr) VELKIN_TRY_IMPL_(name, expr, VELKIN_TRY_NAME_(__LINE__))
#define VELKIN_TRY_PREFIX(name, expr, context) VELKIN_TRY_IMPL_(name, expr, VELKIN_TRY_NAME_(__LINE__), context)
#define VELKIN_TRY_IMPL_(name, expr, result, ...)                                                        \
    auto result = (expr);                                                                               \
    if (!result) return ::velkin::detail::tryFailure(std::move(result).error() __VA_OPT__(, ) __VA_ARGS__); \
    auto name = std::move(*result)

#define VELKIN_TRY_VOID(expr)                                                         \
    do {                                                                              \
        if (auto velkinTryResult = (expr); !velkinTryResult)                          \
            return ::velkin::detail::tryFailure(std::move(velkinTryResult).error());  \
    } while (false)
#define VELKIN_TRY_VOID_PREFIX(expr, context)                                                  \
    do {                                                                                       \
        if (auto velkinTryResult = (expr); !velkinTryResult)                                   \
            return ::velkin::detail::tryFailure(std::move(velkinTryResult).error(), context);  \
    } while (false)

namespace velkin::detail {

inline std::unexpected<Error> tryFailure(Error cause) { return std::unexpected<Error>(std::move(cause)); }
inline std::unexpected<Error> tryFailure(Error cause, std::string_view context) {
    return failWrap(std::move(cause), context);
}

}  // namespace velkin::detail

// Lets an Error go straight into fmt and logf: logf("connect: {}", err).
template <>
struct fmt::formatter<velkin::Error> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const velkin::Error& err, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(err.message(), ctx);
    }
};
