// The element check of buffer format strings, on formats that no Python
// exporter produces: prefixes, records, sub-arrays, malformed and hostile
// strings.  Built and run by test_format_check_cpp.py; prints
// "N passed, N failed" and exits non-zero when a case fails.
#include "format_check.hpp"

#include <cstdio>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using tessik::check_format;
using tessik::ElementClass;
using tessik::ElementType;

const ElementType float64_t{"float64_t", ElementClass::real, 8};
const ElementType int64_t_{"int64_t", ElementClass::signed_int, 8};
const ElementType int32_t_{"int32_t", ElementClass::signed_int, 4};
const ElementType double_{"double", ElementClass::real, 8};
const ElementType const_double{"const double", ElementClass::real, 8};

struct Case {
    std::string format;
    const ElementType* expected;
    const char* message;  // nullptr: accepted
};

std::string mismatch(const char* expected, const char* got) {
    return std::string("Buffer dtype mismatch, expected '") + expected + "' but got " + got;
}
const std::string end_but_double = "Buffer dtype mismatch, expected end but got 'double'";

std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

int passed = 0;
int failed = 0;

void check(const std::string& format, const ElementType& expected, const char* want) {
    auto got = check_format(format.c_str(), expected);
    bool ok = want ? (got && std::string(got->text) == want) : !got;
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    std::printf("FAIL format \"%s\" against '%s'\n  want: %s\n  got:  %s\n", format.c_str(), expected.name,
                want ? want : "(accepted)", got ? got->text : "(accepted)");
}

void check(const std::string& format, const ElementType& expected, const std::string& want) {
    check(format, expected, want.c_str());
}

// Any outcome is fine as long as the checker returns (no crash, no hang)
// and a refusal carries a message.
bool returns_with_message(const std::string& format, const ElementType& expected) {
    auto got = check_format(format.c_str(), expected);
    if (got && got->text[0] == '\0') {
        std::printf("FAIL format \"%s\": refused without a message\n", format.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main() {
    const char* big = "Big-endian buffer not supported on little-endian compiler";
    const char* long_double = "Python does not define a standard format string size for long double ('g')..";

    // Byte order and size prefixes, whitespace.
    for (const char* f : {"d", "@d", "=d", "<d", "^d", " d ", "\n\rd", "d\n"}) check(f, float64_t, nullptr);
    check(">d", float64_t, big);
    check("!d", float64_t, big);
    check("d>", float64_t, big);
    check("\td", float64_t, "Does not understand character buffer dtype format string ('\t')");

    // Every code against a float64 element, and its description.
    check("f", float64_t, mismatch("float64_t", "'float'"));
    check("g", float64_t, mismatch("float64_t", "'long double'"));
    check("Zf", float64_t, mismatch("float64_t", "'complex float'"));
    check("Zd", float64_t, mismatch("float64_t", "'complex double'"));
    check("Zg", float64_t, mismatch("float64_t", "'complex long double'"));
    check("?", float64_t, mismatch("float64_t", "'bool'"));
    check("c", float64_t, mismatch("float64_t", "'char'"));
    check("b", float64_t, mismatch("float64_t", "'signed char'"));
    check("B", float64_t, mismatch("float64_t", "'unsigned char'"));
    check("h", float64_t, mismatch("float64_t", "'short'"));
    check("H", float64_t, mismatch("float64_t", "'unsigned short'"));
    check("i", float64_t, mismatch("float64_t", "'int'"));
    check("I", float64_t, mismatch("float64_t", "'unsigned int'"));
    check("l", float64_t, mismatch("float64_t", "'long'"));
    check("L", float64_t, mismatch("float64_t", "'unsigned long'"));
    check("q", float64_t, mismatch("float64_t", "'long long'"));
    check("Q", float64_t, mismatch("float64_t", "'unsigned long long'"));
    check("O", float64_t, mismatch("float64_t", "Python object"));
    check("P", float64_t, mismatch("float64_t", "a pointer"));
    check("s", float64_t, mismatch("float64_t", "a string"));
    check("8s", float64_t, mismatch("float64_t", "a string"));
    check("p", float64_t, mismatch("float64_t", "a string"));
    check("f", double_, mismatch("double", "'float'"));
    check("f", const_double, mismatch("const double", "'float'"));
    check("d", const_double, nullptr);

    // Codes NumPy uses that have no buffer meaning here.
    check("e", float64_t, "Does not understand character buffer dtype format string ('e')");
    check("w", float64_t, "Does not understand character buffer dtype format string ('w')");
    check("Zi", float64_t, "Unexpected format string character: 'Z'");
    check("Z", float64_t, "Unexpected format string character: 'Z'");
    check("dZ", float64_t, "Unexpected format string character: 'Z'");

    // Standard sizes: long is 4 bytes, long double has none.
    check("=g", float64_t, long_double);
    check("<g", float64_t, long_double);
    check("^g", float64_t, mismatch("float64_t", "'long double'"));

    // Signed integers: class and size decide, not the letter.
    for (const char* f : {"l", "@l", "^l", "q", "=q", "<q", "@q"}) check(f, int64_t_, nullptr);
    check("=l", int64_t_, mismatch("int64_t", "'long'"));
    check("<l", int64_t_, mismatch("int64_t", "'long'"));
    check("i", int64_t_, mismatch("int64_t", "'int'"));
    check("L", int64_t_, mismatch("int64_t", "'unsigned long'"));
    check("Q", int64_t_, mismatch("int64_t", "'unsigned long long'"));
    check("d", int64_t_, mismatch("int64_t", "'double'"));
    check("P", int64_t_, mismatch("int64_t", "a pointer"));
    for (const char* f : {"i", "=i", "<i", "^i", "=l", "<l"}) check(f, int32_t_, nullptr);
    check("l", int32_t_, mismatch("int32_t", "'long'"));
    check("I", int32_t_, mismatch("int32_t", "'unsigned int'"));
    check("h", int32_t_, mismatch("int32_t", "'short'"));
    check("f", int32_t_, mismatch("int32_t", "'float'"));
    check("?", int32_t_, mismatch("int32_t", "'bool'"));

    // Exactly one element: repeats and a second code are "end" mismatches.
    check("2d", float64_t, end_but_double);
    check("dd", float64_t, end_but_double);
    check("d d", float64_t, end_but_double);
    check("di", float64_t, "Buffer dtype mismatch, expected end but got 'int'");
    check("99999999999999999999d", float64_t, end_but_double);
    check("1d", float64_t, nullptr);
    check("", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got end");
    check("   ", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got end");
    check("0d", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got end");
    check("", int32_t_, "Buffer dtype mismatch, expected 'int32_t' but got end");

    // Field names and records.
    for (const char* f : {"T{d}", "T{d:a:}", ":a:d", "d:a:", "T{T{d:b:}:a:}", "T{<d:a:}", "T{d}x", "dx"})
        check(f, float64_t, nullptr);
    check("T{d:a:d:b:}", float64_t, end_but_double);
    check("T{<d:a:<d:b:}", float64_t, end_but_double);
    check("2T{d}", float64_t, end_but_double);
    check("T{d}d", float64_t, end_but_double);
    check("T{}", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got end");
    check("T{i}", float64_t, mismatch("float64_t", "'int'"));
    check("T{d", float64_t, "Unexpected end of format string, expected '}'");
    check("T{", float64_t, "Unexpected end of format string, expected '}'");
    check("T(", float64_t, "Buffer acquisition: Expected '{' after 'T'");
    check("T", float64_t, "Buffer acquisition: Expected '{' after 'T'");
    check("}", float64_t, "Unexpected format string character: '}'");
    check("T{d}}", float64_t, "Unexpected format string character: '}'");
    check(":name", float64_t, "Unexpected format string character: ':'");
    check("d:name", float64_t, "Unexpected format string character: ':'");

    // Pads: the element must sit at offset 0; '@' aligns, '^' and '=' do not.
    check("xd", float64_t, "Buffer dtype mismatch; next field is at offset 8 but 0 expected");
    check("^xd", float64_t, "Buffer dtype mismatch; next field is at offset 1 but 0 expected");
    check("=3xd", float64_t, "Buffer dtype mismatch; next field is at offset 3 but 0 expected");
    check("T{xxxxxxxxd:a:}", float64_t, "Buffer dtype mismatch; next field is at offset 8 but 0 expected");
    check("T{xd}", float64_t, "Buffer dtype mismatch; next field is at offset 8 but 0 expected");
    check("^3T{x}d", float64_t, "Buffer dtype mismatch; next field is at offset 3 but 0 expected");

    // Sub-arrays: the elements here have no dimensions of their own.
    check("()d", float64_t, nullptr);
    check("(2)d", float64_t, "Expected 0 dimension(s), got 1");
    check("(2,3)d", float64_t, "Expected 0 dimension(s), got 2");
    check("(99999999999999999999)d", float64_t, "Expected 0 dimension(s), got 1");
    check("T{(2)d:a:}", float64_t, "Expected 0 dimension(s), got 1");
    check("(2", float64_t, "Unexpected end of format string, expected ')'");
    check("(", float64_t, "Unexpected end of format string, expected ')'");
    check("(2,", float64_t, "Unexpected end of format string, expected ')'");
    check("(2x)d", float64_t, "Expected a comma in format string, got 'x'");
    check("(x)d", float64_t, "Does not understand character buffer dtype format string ('x')");
    check("2(2)d", float64_t, "Cannot handle repeated arrays in format string");
    check("xd", double_, "Buffer dtype mismatch; next field is at offset 8 but 0 expected");

    // Hostile strings: each must return, promptly, with a message.
    check(repeat("T{", 100), float64_t, "Buffer acquisition: format string nests records more than 64 deep");
    check(repeat("T{", 64) + "d" + repeat("}", 64), float64_t, nullptr);
    check(repeat("T{", 65) + "d" + repeat("}", 65), float64_t,
          "Buffer acquisition: format string nests records more than 64 deep");
    check(repeat("T{", 40), float64_t, "Unexpected end of format string, expected '}'");
    // Repeated empty records must not be walked once per repetition.
    check("99999999999999999999T{}", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got end");
    check("99999999999999999999T{x}", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got end");
    check(repeat("99999999999999999999T{", 60) + repeat("}", 60) + "d", float64_t, nullptr);
    check(repeat("99999999999999999999T{x", 60) + repeat("}", 60) + "d", float64_t,
          "Buffer dtype mismatch; next field is at offset 9223372036854775807 but 0 expected");
    // Pads summing to 2^64 must not wrap the offset back to 0.
    check(repeat("4611686018427387903x", 4) + "4xd", float64_t,
          "Buffer dtype mismatch; next field is at offset 9223372036854775807 but 0 expected");
    check(repeat("d", 100000), float64_t, end_but_double);
    check(repeat("(", 1000), float64_t, "Does not understand character buffer dtype format string ('(')");
    check(repeat(":", 1001), float64_t, "Unexpected format string character: ':'");
    check(repeat("9", 10000) + "d", float64_t, end_but_double);
    check("T{" + repeat("x", 100000) + "}", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got end");

    // Random strings over the format alphabet: every one returns, none is
    // refused without a message.
    const std::string alphabet = "dlqifgZT{}():x@=<>^!2090 OPsc?e";
    std::mt19937 rng(20240611u);
    bool all_returned = true;
    for (int n = 0; n < 20000; ++n) {
        std::string f;
        const int length = static_cast<int>(rng() % 24);
        for (int i = 0; i < length; ++i) f += alphabet[rng() % alphabet.size()];
        all_returned = returns_with_message(f, float64_t) && all_returned;
        all_returned = returns_with_message(f, int32_t_) && all_returned;
    }
    ++(all_returned ? passed : failed);

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
