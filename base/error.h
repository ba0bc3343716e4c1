// Errors are values. An empty Error means success. Shared error values are
// created once (sentinels) and recognised by identity, never by text: an error
// that adds context wraps its cause, and callers ask is(err, sentinel).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class [[nodiscard]] Error {
public:
    Error() = default;  // success

    // A new, distinct error value. Use it once per sentinel, at namespace scope.
    static Error make(std::string text);
    // An error with its own text that wraps one cause (the text is complete;
    // it usually already contains the cause's text).
    static Error wrapping(std::string text, Error cause);
    static Error wrapping(std::string text, std::vector<Error> causes);
    // An operating-system failure: text, native code, and the portable
    // sentinel it was translated to (may be empty).
    static Error system(std::string text, long nativeCode, Error kind);

    explicit operator bool() const { return node_ != nullptr; }
    bool ok() const { return node_ == nullptr; }

    // The error's text; empty for success.
    const std::string& text() const;
    // The native error code of the nearest system error in the chain, or 0.
    long nativeCode() const;
    // True when this error is target or wraps it, at any depth.
    bool is(const Error& target) const;
    // Direct causes (wrapped or joined members).
    std::vector<Error> causes() const;

    // Same value (identity), not same text.
    bool sameAs(const Error& other) const { return node_ == other.node_; }

private:
    struct Node;
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    std::shared_ptr<const Node> node_;
};

inline bool is(const Error& err, const Error& target) { return err.is(target); }

// "context: cause" with the cause kept recognisable.
Error wrap(const Error& cause, std::string_view context);
// Several failures as one: the members' texts on separate lines. Empty
// members are dropped; no members gives success, one member gives itself.
Error join(std::vector<Error> errs);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Portable kinds that platform layers translate native failures into.
extern const Error errNotFound;
extern const Error errExists;
extern const Error errPermission;
extern const Error errSharing;     // sharing or lock violation
extern const Error errNoSpace;
extern const Error errIsLink;      // a link or reparse point where none may be
extern const Error errInvalid;     // malformed input handed to a primitive
extern const Error errUnsupported;

}  // namespace base
