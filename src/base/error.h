// Errors as values. An Error carries the system's own text and, when it was
// made from one, the sentinel it stands for; callers test the sentinel with
// Is(), never the whole text. Context is added in front with Wrap().
// Thread contract: value types, usable from any thread; never allocate on
// real-time paths (construct errors only on control threads).
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace trel {

// A sentinel is a fixed error text with an identity. Define each one once as
// `inline constexpr Sentinel kName{"text"};` and compare by address.
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int code = 0) : text_(std::move(text)), code_(code) {}
  // The bare sentinel: the text is the sentinel's own text.
  Error(const Sentinel& s) : text_(s.text), sentinel_(&s) {}  // NOLINT(implicit)
  // A sentinel with a composed text (the text still begins with or contains it).
  Error(const Sentinel& s, std::string text, int code = 0)
      : text_(std::move(text)), sentinel_(&s), code_(code) {}

  const std::string& Text() const { return text_; }
  int Code() const { return code_; }
  const Sentinel* Kind() const { return sentinel_; }
  bool Is(const Sentinel& s) const { return sentinel_ == &s; }

  // "context: text", keeping the sentinel and code.
  Error Wrap(std::string_view context) const {
    Error e = *this;
    e.text_ = std::string(context) + ": " + text_;
    return e;
  }

 private:
  std::string text_;
  const Sentinel* sentinel_ = nullptr;
  int code_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }
inline Status Ok() { return {}; }

// The text of `code` (errno's, by default). Unlike strerror, it never shares
// a buffer between threads.
inline std::string ErrnoText(int code = errno) {
  return std::error_code(code, std::generic_category()).message();
}

}  // namespace trel
