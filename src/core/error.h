// Errors as values.
//
// An Error carries the text that the user or the phone app sees, an optional
// identity that the program tests for (cancelled, deadline passed,
// errOpenCodeMissing, ...), the HTTP status of a requestError, the errno of a
// system failure, and the errors it wraps or joins. Identity, status and errno
// are found through any depth of wrapping and joining; code tests identity,
// never text.
//
// Errors are immutable values; copies share their wrapped chain, so they are
// cheap to copy and safe to hand between threads.
#ifndef NUVRA_CORE_ERROR_H_
#define NUVRA_CORE_ERROR_H_

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra {

// An identity that errors can carry. Compared by address: define each one
// once, as an `inline constexpr ErrorId` in the header of its unit.
struct ErrorId {
  const char* name;
};

inline constexpr ErrorId errCancelled{"cancelled"};
inline constexpr ErrorId errDeadline{"deadline passed"};
// An HTTP answer other than 200 (see requestError).
inline constexpr ErrorId errRequest{"request error"};

class Error {
 public:
  // A plain error with the given text and no identity.
  explicit Error(std::string text);
  // An error with an identity; the text defaults to the identity's name.
  explicit Error(const ErrorId& id, std::string text = {});

  // The error of a failed system call: "<what>: <strerror(err)>", with errno
  // kept for sysErrno().
  static Error fromErrno(int err, std::string_view what);

  // Wraps inner with context: the text becomes "<context>: <inner text>".
  static Error wrap(std::string_view context, Error inner);
  // Two failures in one: the texts on separate lines.
  static Error join(Error first, Error second);
  // Joins optional errors; nullopt when neither is set.
  static std::optional<Error> join(std::optional<Error> first,
                                   std::optional<Error> second);

  const std::string& text() const { return node_->text; }

  // True when this error or any error it wraps or joins has that identity.
  bool is(const ErrorId& id) const;
  // The text of the first error with that identity: this one, or one it
  // wraps or joins (depth first, in order). None when there is none.
  std::optional<std::string> textOf(const ErrorId& id) const;
  // The HTTP status of the first requestError found, if any.
  std::optional<int> httpStatus() const;
  // True when any requestError in the tree carries that status.
  bool hasHttpStatus(int status) const;
  // The errno of the first system error found, or 0.
  int sysErrno() const;

  // Builders used by fromErrno and requestError.
  Error withStatus(int status) const;
  Error withErrno(int err) const;
  // The same error, text unchanged, that also carries identity `id`: is(id)
  // holds beside the identity it had (a transport failure that is also a
  // refused certificate).
  Error also(const ErrorId& id) const;

 private:
  struct Node {
    std::string text;
    const ErrorId* id = nullptr;
    int status = 0;
    int err = 0;
    std::vector<Error> inner;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  template <typename Pred>
  const Node* find(Pred pred) const;

  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// The error for an HTTP answer whose status is not 200, from the central or
// from OpenCode: "a central retornou HTTP <status>".
Error requestError(int status);

// True when err is, or wraps or joins, a requestError with status 401.
bool isRevoked(const Error& err);

}  // namespace nuvra

#endif  // NUVRA_CORE_ERROR_H_
