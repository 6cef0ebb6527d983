/*
 * Decides whether a buffer's format string describes exactly one scalar of an expected class and
 * size, placed at offset 0. The parser walks the string once from the left and gathers equal codes
 * into a pending run; the run is compared with the expected element when something else follows it
 * or the string ends. Records recurse into the same parser and share its offset, pending run and
 * match state. The first failure stores its message and unwinds as false. The state is not reset,
 * so one checker serves one string.
 */
#include "format_check.hpp"

#include <cstdio>
#include <limits>

#include "texts.hpp"

namespace tessik {
namespace {

namespace msg = texts::msg;

// Text longer than the fixed storage is cut off by snprintf, still terminated; should formatting
// itself fail, the raw format string is used as the message.
template <class... Args>
FormatProblem format_message(const char* fmt, Args... args) {
    FormatProblem problem;
    if (std::snprintf(problem.text, sizeof problem.text, fmt, args...) < 0)
        std::snprintf(problem.text, sizeof problem.text, "%s", fmt);
    return problem;
}

// Serves the messages only. Code 0 means that no run is pending and reads as the end of the
// string; the complex flag matters just for f, d and g.
const char* describe(char code, bool complex) {
    namespace d = texts::found;
    switch (code) {
        case '?': return d::bool_;
        case 'c': return d::char_;
        case 'b': return d::signed_char;
        case 'B': return d::unsigned_char;
        case 'h': return d::short_;
        case 'H': return d::unsigned_short;
        case 'i': return d::int_;
        case 'I': return d::unsigned_int;
        case 'l': return d::long_;
        case 'L': return d::unsigned_long;
        case 'q': return d::long_long;
        case 'Q': return d::unsigned_long_long;
        case 'f': return complex ? d::complex_float : d::float_;
        case 'd': return complex ? d::complex_double : d::double_;
        case 'g': return complex ? d::complex_long_double : d::long_double;
        case 'T': return d::record;
        case 'O': return d::object;
        case 'P': return d::pointer;
        case 's':
        case 'p': return d::string;
        case 0: return msg::end;
        default: return d::unparsable;
    }
}

// Gate for the tables below: class_of and size_of give any code they do not list the class string
// and size 1, so a code added here needs its entries there too.
bool is_code(char c) {
    switch (c) {
        case '?': case 'c': case 'b': case 'B': case 'h': case 'H': case 'i': case 'I':
        case 'l': case 'L': case 'q': case 'Q': case 'f': case 'd': case 'g':
        case 'O': case 'P': case 's': case 'p':
            return true;
        default:
            return false;
    }
}

// Codes are compared by class, not by letter, so 'l' and 'q' are interchangeable wherever long has
// 8 bytes. '?' counts as an unsigned integer.
ElementClass class_of(char code, bool complex) {
    switch (code) {
        case 'b': case 'h': case 'i': case 'l': case 'q': return ElementClass::signed_int;
        case '?': case 'B': case 'H': case 'I': case 'L': case 'Q': return ElementClass::unsigned_int;
        case 'f': case 'd': case 'g': return complex ? ElementClass::complex : ElementClass::real;
        case 'c': return ElementClass::character;
        case 'O': return ElementClass::object;
        case 'P': return ElementClass::pointer;
        default: return ElementClass::string;
    }
}

// Size of one code under native ('@', '^') or standard ('=') sizes; 0 for
// the one code that has no standard size.
std::size_t size_of(char code, bool complex, bool native) {
    std::size_t real;
    switch (code) {
        case 'h': case 'H': real = 2; break;
        case 'i': case 'I': case 'f': real = 4; break;
        case 'l': case 'L': real = native ? sizeof(long) : 4; break;
        case 'q': case 'Q': case 'd': real = 8; break;
        case 'g': real = native ? sizeof(long double) : 0; break;
        case 'O': case 'P': real = sizeof(void*); break;
        default: real = 1; break;
    }
    // A complex number is two reals, so Zd gives 16. A size of 0 stays 0 when doubled, so flush
    // also catches Zg under standard sizes.
    return complex ? 2 * real : real;
}

// Needs no complex flag: a complex number is aligned like one of its parts, so Zd takes 16 bytes
// but aligns as a double.
std::size_t alignment_of(char code) {
    switch (code) {
        case 'h': case 'H': return alignof(short);
        case 'i': case 'I': return alignof(int);
        case 'l': case 'L': return alignof(long);
        case 'q': case 'Q': return alignof(long long);
        case 'f': return alignof(float);
        case 'd': return alignof(double);
        case 'g': return alignof(long double);
        case 'O': case 'P': return alignof(void*);
        default: return 1;
    }
}

// Records nest by recursion; exporters never nest deeply, a hostile format
// must not exhaust the stack.
constexpr int max_record_depth = 64;
constexpr std::size_t count_limit = std::numeric_limits<std::size_t>::max() / 4;
// Byte offsets saturate here instead of wrapping: a format whose pads add up
// to a multiple of 2^64 must not bring the next field back to offset 0.
constexpr std::size_t offset_limit = std::numeric_limits<std::size_t>::max() / 2;

// Tests the room left before adding, so the sum cannot wrap. Clamping a first keeps the
// subtraction from going below zero.
std::size_t add_offset(std::size_t a, std::size_t b) {
    return b > offset_limit - (a < offset_limit ? a : offset_limit) ? offset_limit : a + b;
}

// Divides instead of multiplying to detect overflow; the test for zero comes first because a is
// the divisor.
std::size_t multiply_offset(std::size_t a, std::size_t b) {
    return a != 0 && b > offset_limit / a ? offset_limit : a * b;
}

class Checker {
public:
    // Keeps a reference, so the expected element must outlive the checker.
    explicit Checker(const ElementType& expected) : expected_(expected) {}

    std::optional<FormatProblem> run(const char* format) {
        const char* p = format;
        if (!parse(p, 0)) return error_;
        return std::nullopt;
    }

private:
    const ElementType& expected_;
    // The mode and repeat count read last, waiting for the next code. They stay apart from pack_
    // and count_, which belong to the run already pending: in "d=d" the first d must still be
    // judged under '@'.
    char new_pack_ = '@';
    std::size_t new_count_ = 1;
    // The pending run of equal codes, not yet compared with the element.
    char code_ = 0;
    bool complex_ = false;
    std::size_t count_ = 0;
    char pack_ = '@';
    // Stays set once parentheses have been read, so from then on each code starts a run of its
    // own.
    bool sub_array_ = false;
    bool matched_ = false;  // the one expected element has been seen
    // Byte position reached so far, counting pads and alignment gaps.
    std::size_t offset_ = 0;
    std::size_t compared_ = 0;  // codes compared with the element so far
    // Meaningful only after a step has returned false.
    FormatProblem error_{};

    template <class... Args>
    bool fail(const char* fmt, Args... args) {
        error_ = format_message(fmt, args...);
        return false;
    }

    // Once the element has been matched, the complaint is about a surplus code, so the message
    // names the end as what was expected.
    bool fail_expected() {
        if (matched_) return fail(msg::dtype_mismatch, msg::no_quote, msg::end, msg::no_quote,
                                  describe(code_, complex_));
        return fail(msg::dtype_mismatch, msg::quote, expected_.name, msg::quote,
                    describe(code_, complex_));
    }

    // Compares the pending run with the expected element, one code at a time.
    bool flush() {
        if (code_ == 0) return true;
        // A huge count costs nothing: for "9d" the first d matches, and the second finds matched_
        // set and fails. A count of 0 compares nothing.
        while (count_ > 0) {
            ++compared_;
            if (matched_) return fail_expected();
            // Only '=' selects standard sizes; '<' has been stored as '=' by then, and '^' keeps
            // native sizes but skips the alignment below.
            std::size_t size = size_of(code_, complex_, pack_ != '=');
            if (size == 0) return fail(msg::no_standard_long_double);
            if (pack_ == '@') {
                std::size_t align = alignment_of(code_);
                // With doubles aligned to 8, "xd" arrives here at offset 1, gains 7 bytes and is
                // then refused for sitting at offset 8.
                if (offset_ % align) offset_ = add_offset(offset_, align - offset_ % align);
            }
            if (class_of(code_, complex_) != expected_.cls || size != expected_.size)
                return fail_expected();
            // The element must start the item. The casts keep the value, since offsets saturate at
            // half the range of size_t.
            if (offset_ != 0) return fail(msg::field_offset, static_cast<std::ptrdiff_t>(offset_),
                                          static_cast<std::ptrdiff_t>(0));
            offset_ = add_offset(offset_, size);
            matched_ = true;
            --count_;
        }
        // Cleared only after the whole run has passed, so that a failure above can still describe
        // the code.
        code_ = 0;
        return true;
    }

    bool at_end() {
        // Also refuses a leftover run with a count of 0, which flush would pass over: "d0i" fails
        // here.
        if (code_ != 0 && matched_) return fail_expected();
        if (!flush()) return false;
        // An empty string, or one with pads alone, ends up here with nothing matched.
        if (!matched_) return fail_expected();
        return true;
    }

    // Without a leading digit both p and out are left untouched, so the caller can still report
    // the character at p.
    static bool parse_number(const char*& p, std::size_t& out) {
        if (*p < '0' || *p > '9') return false;
        std::size_t n = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + static_cast<std::size_t>(*p - '0');
            if (n > count_limit) n = count_limit;
            ++p;
        }
        out = n;
        return true;
    }

    // "(d0,d1,...)" before a code.  The element types here have no
    // dimensions of their own, so any listed dimension is a mismatch.
    bool parse_sub_array(const char*& p) {
        ++p;
        if (new_count_ != 1) return fail(msg::repeated_arrays);
        // The parentheses belong to the code that follows, so the run before them is settled
        // first.
        if (!flush()) return false;
        int given = 0;
        for (;;) {
            while (*p == ' ' || *p == '\f' || *p == '\r' || *p == '\n' || *p == '\t' || *p == '\v') ++p;
            if (*p == 0) return fail(msg::unexpected_end_paren);
            if (*p == ')') break;
            std::size_t extent;
            if (!parse_number(p, extent)) return fail(msg::not_understood, *p);
            if (*p == 0) return fail(msg::unexpected_end_paren);
            if (*p != ',' && *p != ')') return fail(msg::expected_comma, *p);
            // A comma directly before the closing parenthesis is accepted, so "(3,)" counts one
            // dimension.
            if (*p == ',') ++p;
            if (given < std::numeric_limits<int>::max()) ++given;
        }
        // "(2,3)d" is refused with 0 expected and 2 given, while "()d" goes on as a plain d.
        if (given != 0) return fail(msg::expected_dimensions, 0, given);
        ++p;
        sub_array_ = true;
        new_count_ = 1;
        return true;
    }

    // Parses up to the end of the string (depth 0) or the closing brace of
    // the record that the caller has opened.
    bool parse(const char*& p, int depth) {
        for (;;) {
            char c = *p;
            switch (c) {
                case 0:
                    // The string ended inside a record whose brace was never closed.
                    if (depth > 0) return fail(msg::unexpected_end_brace);
                    return at_end();
                case ' ':
                case '\r':
                case '\n':
                    ++p;
                    break;
                case '<':
                    // Little-endian data is handled as '=': standard sizes and no alignment gaps.
                    new_pack_ = '=';
                    ++p;
                    break;
                case '>':
                case '!':
                    return fail(msg::big_endian);
                case '=':
                case '@':
                case '^':
                    new_pack_ = c;
                    ++p;
                    break;
                case 'T': {
                    std::size_t records = new_count_ ? new_count_ : 1;
                    new_count_ = 1;
                    ++p;
                    if (*p != '{') return fail(msg::expected_brace);
                    if (depth + 1 > max_record_depth) return fail(msg::nested_too_deeply, max_record_depth);
                    // Settles the run before the record, so that its codes do not merge with those
                    // inside and the offset is current when the first pass begins.
                    if (!flush()) return false;
                    code_ = 0;
                    count_ = 0;
                    ++p;
                    const char* body = p;
                    for (std::size_t i = 0; i < records; ++i) {
                        // Each pass parses the same body again from its start. A body with a real
                        // code ends the loop by the second pass, because a second element is a
                        // mismatch.
                        p = body;
                        const std::size_t compared = compared_;
                        const std::size_t start = offset_;
                        if (!parse(p, depth + 1)) return false;
                        // A pass that meets no code only moves the offset,
                        // by the same pads every time: the remaining passes
                        // are added at once rather than walked one by one.
                        if (compared_ == compared) {
                            // For "1000T{x}" the first pass moves the offset from 0 to 1, and the
                            // other 999 passes add 999 bytes here, giving 1000.
                            offset_ = add_offset(offset_, multiply_offset(offset_ - start, records - 1 - i));
                            break;
                        }
                    }
                    break;
                }
                case '}':
                    if (depth == 0) return fail(msg::unexpected_char, c);
                    ++p;
                    // Must happen before returning: the record loop looks at compared_, which
                    // counts a code only once its run has been flushed.
                    if (!flush()) return false;
                    code_ = 0;
                    // A count just before the brace repeats nothing; it must
                    // not leak into the next pass or past the record.
                    new_count_ = 1;
                    return true;
                case 'x':
                    // The pending run comes before the pad, so it must take its offset first. In
                    // "4xi" the pad then moves i to offset 4, where it is refused.
                    if (!flush()) return false;
                    offset_ = add_offset(offset_, new_count_);
                    new_count_ = 1;
                    count_ = 0;
                    code_ = 0;
                    pack_ = new_pack_;
                    ++p;
                    break;
                case ':': {
                    // Skips a field name between colons, whatever characters it holds, so the x in
                    // "d:x:" is no pad. The pending run stays open across the name.
                    const char* q = p + 1;
                    while (*q && *q != ':') ++q;
                    if (*q == 0) return fail(msg::unexpected_char, c);
                    p = q + 1;
                    break;
                }
                case '(':
                    if (!parse_sub_array(p)) return false;
                    break;
                default: {
                    bool complex = false;
                    if (c == 'Z') {
                        // Reading one ahead stays inside the string, since at worst it meets the
                        // terminator, which is refused here.
                        char next = p[1];
                        if (next != 'f' && next != 'd' && next != 'g') return fail(msg::unexpected_char, 'Z');
                        complex = true;
                        c = next;
                        ++p;
                    }
                    if (is_code(c)) {
                        // Equal codes merge only under the same mode. An 's' never merges, because
                        // the number before it is a length and not a repeat.
                        if (c != 's' && code_ == c && complex_ == complex && pack_ == new_pack_ &&
                            !sub_array_) {
                            // Both terms are at most count_limit, a quarter of the range, so the
                            // sum cannot wrap before it is clamped.
                            count_ += new_count_;
                            if (count_ > count_limit) count_ = count_limit;
                        } else {
                            if (!flush()) return false;
                            code_ = c;
                            complex_ = complex;
                            count_ = new_count_;
                            pack_ = new_pack_;
                        }
                        new_count_ = 1;
                        ++p;
                        break;
                    }
                    // The number is kept for the code, pad or record that follows; anything that
                    // is neither a code nor a digit is refused.
                    if (!parse_number(p, new_count_)) return fail(msg::not_understood, c);
                    break;
                }
            }
        }
    }
};

}  // namespace

// In the buffer protocol a null format means unsigned bytes, hence "B".
std::optional<FormatProblem> check_format(const char* format, const ElementType& expected) {
    Checker checker(expected);
    return checker.run(format ? format : "B");
}

}  // namespace tessik
