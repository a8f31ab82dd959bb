#pragma once
// Errors are values: every fallible operation returns std::expected with a
// typed error of its module.

#include <expected>
#include <string>
#include <utility>

namespace dovrel {

template <class T, class E>
using Result = std::expected<T, E>;

// A plain error carrying only its user-facing sentence, for modules whose
// failures have no further structure.
struct TextError {
    std::string message;
    friend bool operator==(const TextError&, const TextError&) = default;
};

inline std::unexpected<TextError> text_error(std::string message) {
    return std::unexpected(TextError{std::move(message)});
}

}  // namespace dovrel

// Unwraps an expected value or returns its error from the enclosing function.
//   auto lease = DOVREL_TRY(acquire_namespace_lease(root));
// The enclosing function's error type must be constructible from the error.
#define DOVREL_TRY(...)                                              \
    ({                                                               \
        auto&& dovrel_try_result_ = (__VA_ARGS__);                   \
        if (!dovrel_try_result_) [[unlikely]]                        \
            return std::unexpected(std::move(dovrel_try_result_).error()); \
        std::move(dovrel_try_result_).value();                       \
    })
