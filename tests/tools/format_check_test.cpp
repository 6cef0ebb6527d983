// The element check of buffer format strings, on formats that no Python
// exporter produces: prefixes, records, sub-arrays, malformed and hostile
// strings.  Built and run by test_format_check_cpp.py; prints
// "N passed, N failed" and exits non-zero when a case fails.
#include "format_check.hpp"

#include <cstdio>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using tessik::check_format;
using tessik::ElementClass;
using tessik::ElementType;

// The first field is the text quoted in a refusal, the other two are the class and the size in
// bytes that a format code has to match. These constants live as long as the program, which the
// references held in the case table rely on.
const ElementType float64_t{"float64_t", ElementClass::real, 8};
// Both "l" and "q" are accepted here, because each is a signed integer of 8 bytes; "L" has the
// same size but is refused for its class.
const ElementType int64_t_{"int64_t", ElementClass::signed_int, 8};
// Separates native from standard sizes: "=l" is a signed integer of 4 bytes and matches, while a
// plain "l" is expected to be refused.
const ElementType int32_t_{"int32_t", ElementClass::signed_int, 4};
// Same class and size as float64_t, so only the name quoted in the message can differ: "f" must
// report 'double' here and 'float64_t' there.
const ElementType double_{"double", ElementClass::real, 8};
// The qualifier belongs to the name alone: "d" is still accepted, and a refusal has to quote
// 'const double' in full.
const ElementType const_double{"const double", ElementClass::real, 8};

// One row of the table in main: a format, the element it is checked against, and the outcome
// wanted.
struct Case {
    std::string format;
    // A reference, so the element must outlive the table. The rows name the constants above; an
    // ElementType written inline in a row would be destroyed once the vector is built, before the
    // loop reads it. The reference also makes a Case copyable but not assignable, which is enough
    // for filling the vector from a list.
    const ElementType& expected;
    std::optional<std::string> message;  // accepted: no message
};
// Turns into an empty optional in a row. That is not the same as an empty string, which would ask
// for a refusal whose text is empty.
constexpr std::nullopt_t accepted = std::nullopt;

// Quotes the expected name but not the second argument, since only C type names carry quotes in
// these messages: callers pass "'float'" with its quotes, but "a pointer" or "Python object"
// without.
std::string mismatch(const char* expected, const char* got) {
    return std::string("Buffer dtype mismatch, expected '") + expected + "' but got " + got;
}
// Wanted when one double has already filled the element and another follows, as in "dd" or "2d".
// The word end stands without quotes, so mismatch() cannot build this text.
const std::string end_but_double = "Buffer dtype mismatch, expected end but got 'double'";

// Joins n copies with nothing between them; zero or a negative n gives an empty string. In the pad
// case below, four copies of 4611686018427387903x add up to 2^64 - 4 bytes, and the "4x" after
// them brings the sum to exactly 2^64.
std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// Both counters are raised once per table row by check(), and once more by main for the random
// strings taken together.
int passed = 0;
int failed = 0;

// Runs one case and counts it. A failure is printed and the run goes on, so a single run lists all
// failing rows.
void check(const std::string& format, const ElementType& expected, const std::optional<std::string>& want) {
    // A result that tests true is a refusal and carries the text; one that tests false means the
    // format was accepted.
    auto got = check_format(format.c_str(), expected);
    // A wanted message must match in full, not just as a prefix. The text is wrapped in
    // std::string so that characters are compared, and it is read only after the result is known
    // to be a refusal.
    bool ok = want ? (got && std::string(got->text) == *want) : !got;
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    // The format goes in as an argument of %s, so a percent sign in it would be printed as it is.
    // Long formats are printed whole.
    std::printf("FAIL format \"%s\" against '%s'\n  want: %s\n  got:  %s\n", format.c_str(), expected.name,
                want ? want->c_str() : "(accepted)", got ? got->text : "(accepted)");
}

// Any outcome is fine as long as the checker returns (no crash, no hang)
// and a refusal carries a message.
bool returns_with_message(const std::string& format, const ElementType& expected) {
    // Does not touch the counters; the caller adds up the results. A crash or a hang here cannot
    // show up as false: it ends or stalls the program before the summary line.
    auto got = check_format(format.c_str(), expected);
    if (got && got->text[0] == '\0') {
        std::printf("FAIL format \"%s\": refused without a message\n", format.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main() {
    // Wanted wherever '>' or '!' is met, even after a complete element as in "d>". These rows hold
    // only on a little-endian machine.
    const char* big = "Big-endian buffer not supported on little-endian compiler";
    // The two dots at the end are part of the expected text, because check() compares the whole
    // message.
    const char* long_double = "Python does not define a standard format string size for long double ('g')..";

    // The rows assume a platform where native long has 8 bytes and int has 4; with a 4-byte long,
    // "l" against int64_t_ would no longer be accepted. Offsets in the pad rows follow from
    // alignment: in "xd" the pad takes byte 0 and the double moves up to 8, while in "^xd" it
    // stays at 1. Offsets too large to represent are expected to stop at 9223372036854775807,
    // which is 2^63 - 1.
    const std::vector<Case> cases = {
        // Byte order and size prefixes, whitespace.
        {"d", float64_t, accepted}, {"@d", float64_t, accepted}, {"=d", float64_t, accepted},
        {"<d", float64_t, accepted}, {"^d", float64_t, accepted}, {" d ", float64_t, accepted},
        {"\n\rd", float64_t, accepted}, {"d\n", float64_t, accepted},
        {">d", float64_t, big},
        {"!d", float64_t, big},
        {"d>", float64_t, big},
        {"\td", float64_t, "Does not understand character buffer dtype format string ('\t')"},

        // Every code against a float64 element, and its description.
        {"f", float64_t, mismatch("float64_t", "'float'")},
        {"g", float64_t, mismatch("float64_t", "'long double'")},
        {"Zf", float64_t, mismatch("float64_t", "'complex float'")},
        {"Zd", float64_t, mismatch("float64_t", "'complex double'")},
        {"Zg", float64_t, mismatch("float64_t", "'complex long double'")},
        {"?", float64_t, mismatch("float64_t", "'bool'")},
        {"c", float64_t, mismatch("float64_t", "'char'")},
        {"b", float64_t, mismatch("float64_t", "'signed char'")},
        {"B", float64_t, mismatch("float64_t", "'unsigned char'")},
        {"h", float64_t, mismatch("float64_t", "'short'")},
        {"H", float64_t, mismatch("float64_t", "'unsigned short'")},
        {"i", float64_t, mismatch("float64_t", "'int'")},
        {"I", float64_t, mismatch("float64_t", "'unsigned int'")},
        {"l", float64_t, mismatch("float64_t", "'long'")},
        {"L", float64_t, mismatch("float64_t", "'unsigned long'")},
        {"q", float64_t, mismatch("float64_t", "'long long'")},
        {"Q", float64_t, mismatch("float64_t", "'unsigned long long'")},
        {"O", float64_t, mismatch("float64_t", "Python object")},
        {"P", float64_t, mismatch("float64_t", "a pointer")},
        {"s", float64_t, mismatch("float64_t", "a string")},
        {"8s", float64_t, mismatch("float64_t", "a string")},
        {"p", float64_t, mismatch("float64_t", "a string")},
        {"f", double_, mismatch("double", "'float'")},
        {"f", const_double, mismatch("const double", "'float'")},
        {"d", const_double, accepted},

        // Codes NumPy uses that have no buffer meaning here.
        {"e", float64_t, "Does not understand character buffer dtype format string ('e')"},
        {"w", float64_t, "Does not understand character buffer dtype format string ('w')"},
        {"Zi", float64_t, "Unexpected format string character: 'Z'"},
        {"Z", float64_t, "Unexpected format string character: 'Z'"},
        {"dZ", float64_t, "Unexpected format string character: 'Z'"},

        // Standard sizes: long is 4 bytes, long double has none.
        {"=g", float64_t, long_double},
        {"<g", float64_t, long_double},
        {"^g", float64_t, mismatch("float64_t", "'long double'")},

        // Signed integers: class and size decide, not the letter.
        {"l", int64_t_, accepted}, {"@l", int64_t_, accepted}, {"^l", int64_t_, accepted},
        {"q", int64_t_, accepted}, {"=q", int64_t_, accepted}, {"<q", int64_t_, accepted},
        {"@q", int64_t_, accepted},
        {"=l", int64_t_, mismatch("int64_t", "'long'")},
        {"<l", int64_t_, mismatch("int64_t", "'long'")},
        {"i", int64_t_, mismatch("int64_t", "'int'")},
        {"L", int64_t_, mismatch("int64_t", "'unsigned long'")},
        {"Q", int64_t_, mismatch("int64_t", "'unsigned long long'")},
        {"d", int64_t_, mismatch("int64_t", "'double'")},
        {"P", int64_t_, mismatch("int64_t", "a pointer")},
        {"i", int32_t_, accepted}, {"=i", int32_t_, accepted}, {"<i", int32_t_, accepted},
        {"^i", int32_t_, accepted}, {"=l", int32_t_, accepted}, {"<l", int32_t_, accepted},
        {"l", int32_t_, mismatch("int32_t", "'long'")},
        {"I", int32_t_, mismatch("int32_t", "'unsigned int'")},
        {"h", int32_t_, mismatch("int32_t", "'short'")},
        {"f", int32_t_, mismatch("int32_t", "'float'")},
        {"?", int32_t_, mismatch("int32_t", "'bool'")},

        // Exactly one element: repeats and a second code are "end" mismatches.
        {"2d", float64_t, end_but_double},
        {"dd", float64_t, end_but_double},
        {"d d", float64_t, end_but_double},
        {"di", float64_t, "Buffer dtype mismatch, expected end but got 'int'"},
        {"99999999999999999999d", float64_t, end_but_double},
        {"1d", float64_t, accepted},
        {"", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got end"},
        {"   ", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got end"},
        {"0d", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got end"},
        {"", int32_t_, "Buffer dtype mismatch, expected 'int32_t' but got end"},

        // Field names and records.
        {"T{d}", float64_t, accepted}, {"T{d:a:}", float64_t, accepted}, {":a:d", float64_t, accepted},
        {"d:a:", float64_t, accepted}, {"T{T{d:b:}:a:}", float64_t, accepted}, {"T{<d:a:}", float64_t, accepted},
        {"T{d}x", float64_t, accepted}, {"dx", float64_t, accepted},
        {"T{d:a:d:b:}", float64_t, end_but_double},
        {"T{<d:a:<d:b:}", float64_t, end_but_double},
        {"2T{d}", float64_t, end_but_double},
        {"T{d}d", float64_t, end_but_double},
        {"T{}", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got end"},
        {"T{i}", float64_t, mismatch("float64_t", "'int'")},
        {"T{d", float64_t, "Unexpected end of format string, expected '}'"},
        {"T{", float64_t, "Unexpected end of format string, expected '}'"},
        {"T(", float64_t, "Buffer acquisition: Expected '{' after 'T'"},
        {"T", float64_t, "Buffer acquisition: Expected '{' after 'T'"},
        {"}", float64_t, "Unexpected format string character: '}'"},
        {"T{d}}", float64_t, "Unexpected format string character: '}'"},
        {":name", float64_t, "Unexpected format string character: ':'"},
        {"d:name", float64_t, "Unexpected format string character: ':'"},

        // Pads: the element must sit at offset 0; '@' aligns, '^' and '=' do not.
        {"xd", float64_t, "Buffer dtype mismatch; next field is at offset 8 but 0 expected"},
        {"^xd", float64_t, "Buffer dtype mismatch; next field is at offset 1 but 0 expected"},
        {"=3xd", float64_t, "Buffer dtype mismatch; next field is at offset 3 but 0 expected"},
        {"T{xxxxxxxxd:a:}", float64_t, "Buffer dtype mismatch; next field is at offset 8 but 0 expected"},
        {"T{xd}", float64_t, "Buffer dtype mismatch; next field is at offset 8 but 0 expected"},
        {"^3T{x}d", float64_t, "Buffer dtype mismatch; next field is at offset 3 but 0 expected"},

        // Sub-arrays: the elements here have no dimensions of their own.
        {"()d", float64_t, accepted},
        {"(2)d", float64_t, "Expected 0 dimension(s), got 1"},
        {"(2,3)d", float64_t, "Expected 0 dimension(s), got 2"},
        {"(99999999999999999999)d", float64_t, "Expected 0 dimension(s), got 1"},
        {"T{(2)d:a:}", float64_t, "Expected 0 dimension(s), got 1"},
        {"(2", float64_t, "Unexpected end of format string, expected ')'"},
        {"(", float64_t, "Unexpected end of format string, expected ')'"},
        {"(2,", float64_t, "Unexpected end of format string, expected ')'"},
        {"(2x)d", float64_t, "Expected a comma in format string, got 'x'"},
        {"(x)d", float64_t, "Does not understand character buffer dtype format string ('x')"},
        {"2(2)d", float64_t, "Cannot handle repeated arrays in format string"},
        {"xd", double_, "Buffer dtype mismatch; next field is at offset 8 but 0 expected"},

        // Hostile strings: each must return, promptly, with a message.
        {repeat("T{", 100), float64_t, "Buffer acquisition: format string nests records more than 64 deep"},
        {repeat("T{", 64) + "d" + repeat("}", 64), float64_t, accepted},
        {repeat("T{", 65) + "d" + repeat("}", 65), float64_t,
         "Buffer acquisition: format string nests records more than 64 deep"},
        {repeat("T{", 40), float64_t, "Unexpected end of format string, expected '}'"},
        // Repeated empty records must not be walked once per repetition.
        {"99999999999999999999T{}", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got end"},
        {"99999999999999999999T{x}", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got end"},
        {repeat("99999999999999999999T{", 60) + repeat("}", 60) + "d", float64_t, accepted},
        {repeat("99999999999999999999T{x", 60) + repeat("}", 60) + "d", float64_t,
         "Buffer dtype mismatch; next field is at offset 9223372036854775807 but 0 expected"},
        // Pads summing to 2^64 must not wrap the offset back to 0.
        {repeat("4611686018427387903x", 4) + "4xd", float64_t,
         "Buffer dtype mismatch; next field is at offset 9223372036854775807 but 0 expected"},
        {repeat("d", 100000), float64_t, end_but_double},
        {repeat("(", 1000), float64_t, "Does not understand character buffer dtype format string ('(')"},
        {repeat(":", 1001), float64_t, "Unexpected format string character: ':'"},
        {repeat("9", 10000) + "d", float64_t, end_but_double},
        {"T{" + repeat("x", 100000) + "}", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got end"},
    };
    // Taken by reference, since some formats are 100000 characters long.
    for (const Case& c : cases) check(c.format, c.expected, c.message);

    // Random strings over the format alphabet: every one returns, none is
    // refused without a message.
    const std::string alphabet = "dlqifgZT{}():x@=<>^!2090 OPsc?e";
    // The fixed seed and the plain remainders below give the same strings on each run, as the
    // standard fixes the output of mt19937 but not that of its distributions. Changing the
    // alphabet or the order of the draws changes the strings that follow.
    std::mt19937 rng(20240611u);
    bool all_returned = true;
    for (int n = 0; n < 20000; ++n) {
        std::string f;
        // Lengths run from 0 to 23, so the empty format can turn up too.
        const int length = static_cast<int>(rng() % 24);
        for (int i = 0; i < length; ++i) f += alphabet[rng() % alphabet.size()];
        // The call stands to the left of && so that it still runs after an earlier failure; the
        // other way round, the first false would skip all later strings.
        all_returned = returns_with_message(f, float64_t) && all_returned;
        all_returned = returns_with_message(f, int32_t_) && all_returned;
    }
    // Both branches are int variables, so the conditional names one of them and the increment
    // lands there. The 40000 random checks count as a single case.
    ++(all_returned ? passed : failed);

    std::printf("%d passed, %d failed\n", passed, failed);
    // Returns 1 rather than the number of failures: where an exit status keeps only its low 8
    // bits, 256 failures would read as success.
    return failed == 0 ? 0 : 1;
}
