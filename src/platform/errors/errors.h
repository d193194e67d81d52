// Error values in the style the rest of the program is written in: an error is a cheap,
// shared, immutable handle. A default-constructed Error is "no error" (nil); every other
// Error has a message and may wrap causes and carry one typed record.
//
//   Result<int> Parse(...);            // std::expected<int, Error>
//   Status Save(...);                  // std::expected<void, Error>
//   Error err = Errorf("saving %q: %w", path, cause);   // formatting lives in platform/text
//   if (Is(err, ErrNotFound)) ...      // sentinel identity through wraps and joins
//   if (auto* m = As<MismatchError>(err)) ...   // typed record anywhere in the chain
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace fen {

class Error;

namespace errors_internal {
struct Rep {
  std::string text;
  std::vector<Error> wrapped;  // causes, in order (several for Join or multiple %w)
  std::shared_ptr<const void> record;
  const std::type_info* record_type = nullptr;
};
}  // namespace errors_internal

// [[nodiscard]]: an error returned is an error handled (or dropped on purpose with (void)).
class [[nodiscard]] Error {
 public:
  Error() = default;  // nil

  // A new error with the given text and no cause.
  static Error New(std::string text);
  // A new error with the given text wrapping the given causes (nil causes are dropped).
  static Error Wrap(std::string text, std::vector<Error> causes);
  // An error carrying a typed record. T must have `std::string Error() const`; the error's
  // text is that result. Optional causes make the record itself wrap other errors.
  template <class T>
  static Error Typed(T record, std::vector<Error> causes = {});

  explicit operator bool() const { return rep_ != nullptr; }
  bool IsNil() const { return rep_ == nullptr; }

  // The full text, as Go's Error(). "<nil>" for a nil error.
  const std::string& Message() const;
  // Same as Message(); reads naturally where the Go code said err.Error().
  const std::string& Text() const { return Message(); }

  // The directly wrapped causes.
  const std::vector<Error>& Causes() const;

  // Identity: two handles are the same error when they share one representation.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  const errors_internal::Rep* rep() const { return rep_.get(); }

 private:
  explicit Error(std::shared_ptr<const errors_internal::Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const errors_internal::Rep> rep_;
};

// std::expected<T, Error> that cannot be dropped unread. It converts both ways with the plain
// std::expected, so the monadic helpers of std::expected remain at hand.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}        // NOLINT: a plain expected is a Result
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT
};
using Status = Result<void>;

// Sugar for returning an error from a function that returns Result<T> or Status.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error::New(std::move(text)));
}
inline Status Ok() { return {}; }

// The error of a Status or Result, or nil when it holds a value.
template <class T>
Error ErrOf(const std::expected<T, Error>& r) {
  return r.has_value() ? Error() : r.error();
}

// Go's errors.New.
inline Error NewError(std::string text) { return Error::New(std::move(text)); }

// The single wrapped cause, or nil when there is none or several (as Go's errors.Unwrap).
Error Unwrap(const Error& err);

// Whether err or anything it wraps (depth first, through joins) is target, by identity.
bool Is(const Error& err, const Error& target);

// The first typed record of type T in the chain (depth first), or nullptr.
template <class T>
const T* As(const Error& err);

// Go's errors.Join: nil errors are dropped; nil when nothing is left; the text is the
// texts of the rest separated by "\n".
Error Join(const std::vector<Error>& errs);

// --- implementation of the templates ---

template <class T>
Error Error::Typed(T record, std::vector<Error> causes) {
  auto rep = std::make_shared<errors_internal::Rep>();
  rep->text = record.Error();
  for (auto& c : causes) {
    if (c) rep->wrapped.push_back(std::move(c));
  }
  rep->record = std::make_shared<const T>(std::move(record));
  rep->record_type = &typeid(T);
  return Error(std::move(rep));
}

template <class T>
const T* As(const Error& err) {
  const errors_internal::Rep* rep = err.rep();
  if (rep == nullptr) return nullptr;
  if (rep->record_type != nullptr && *rep->record_type == typeid(T)) {
    return static_cast<const T*>(rep->record.get());
  }
  for (const Error& cause : rep->wrapped) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

}  // namespace fen
