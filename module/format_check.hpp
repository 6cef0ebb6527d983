// The element check of a buffer's format string (PEP 3118 struct syntax).
//
// Plain C++ with no interpreter calls, so that it can be tested on formats
// that no Python exporter produces.
#pragma once

#include <cstddef>
#include <optional>

namespace tessik {

enum class ElementClass { signed_int, unsigned_int, real, complex, character, object, pointer, string };

struct ElementType {
    const char* name;  // as the messages show it: "float64_t", "const double", ...
    ElementClass cls;
    std::size_t size;
};

// The text of a refusal, in storage of its own: the check runs while memory
// may be exhausted, and must not need any to report what it found.
struct FormatProblem {
    char text[512];
};

// Nothing when `format` describes exactly one element of `expected`'s class
// and size; otherwise the text of the ValueError to raise.
std::optional<FormatProblem> check_format(const char* format, const ElementType& expected);

}  // namespace tessik
