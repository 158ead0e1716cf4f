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

// Lets an Error go straight into fmt and logf: logf("connect: {}", err).
template <>
struct fmt::formatter<velkin::Error> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const velkin::Error& err, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(err.message(), ctx);
    }
};
