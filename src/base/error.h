// Error values and results.
//
// Every operation that can fail returns qv::Result<T> (std::expected<T,
// qv::Error>). An Error carries its message and, when it wraps another error,
// that cause. Wrapping ("failed to start pipeline: <cause>") keeps the cause
// attached, so a sentinel error such as ErrBufferOverflow is still recognised
// with Is() however many layers wrapped it. Identity is shared by copies: a
// copy of a sentinel is that sentinel.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qv {

class Error {
 public:
  // A new error with the given message and no cause.
  explicit Error(std::string message);

  // A new error whose message is the full text (which already contains the
  // cause's message wherever the caller placed it) and whose cause is `cause`.
  Error(std::string message, Error cause);

  // "<context>: <cause message>", with `cause` attached.
  static Error Wrap(std::string_view context, const Error& cause);

  const std::string& Message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any error in its chain of causes is `target`.
  bool Is(const Error& target) const;

  // True when the two values are the same error (copies of one another).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

using Status = Result<void>;

// The error half of a Result: `return qv::Fail("device not found");`
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// A formatted failure: `return qv::Failf("unknown device {}", id);`
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(fmt::format(format, std::forward<Args>(args)...));
}

// "<context>: <cause>" with the cause kept: `return qv::WrapFail("failed to open", r.error());`
inline std::unexpected<Error> WrapFail(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(context, cause));
}

// The success value of a Status.
inline Status Ok() { return {}; }

}  // namespace qv

template <>
struct fmt::formatter<qv::Error> : fmt::formatter<std::string_view> {
  auto format(const qv::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
