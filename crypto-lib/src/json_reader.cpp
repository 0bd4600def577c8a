/*
 * Reads JSON from a NUL-terminated text one token at a time, as a pull parser. The caller asks
 * peek for the next value's type, calls begin_object/next_member, begin_array/next_element,
 * string, number, null or skip, and ends with finish. open_ keeps one character per open
 * container, so commas and closers are checked without recursion, and skip tracks its own nesting
 * the same way. Strings come back as views into the text or, once an escape has to be decoded,
 * into key_buffer_ or value_buffer_, which the next string read into the same buffer overwrites.
 * Each syntax error throws CryptoError naming only `what`.
 */
#include "json_reader.hpp"

#include "error.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace cv {

namespace {

bool is_ws(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool in(unsigned char c, unsigned lo, unsigned hi)
{
    return c >= lo && c <= hi;
}

// Length of the well-formed UTF-8 sequence (RFC 3629) starting with a byte >= 0x80, or 0. Stops at the
// first byte that does not fit, so it never reads past the terminating NUL.
std::size_t utf8_length(const unsigned char *s)
{
    const unsigned char c = s[0];
    // A lead byte must be at least C2, because C0 and C1 could only start overlong forms, and it
    // takes exactly one continuation byte 80..BF.
    if (in(c, 0xC2, 0xDF))
        return in(s[1], 0x80, 0xBF) ? 2 : 0;
    if (in(c, 0xE0, 0xEF)) {
        // After E0 the second byte must be A0..BF, which refuses overlong forms; after ED it may
        // be at most 9F, which refuses the surrogates D800..DFFF.
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return in(s[1], lo, hi) && in(s[2], 0x80, 0xBF) ? 3 : 0;
    }
    if (in(c, 0xF0, 0xF4)) {
        // After F0 the second byte must be at least 90 (no overlong form), and after F4 at most
        // 8F, so no code point beyond U+10FFFF passes.
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return in(s[1], lo, hi) && in(s[2], 0x80, 0xBF) && in(s[3], 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// Characters that stand for themselves inside a string: printable ASCII but the quote and backslash.
struct PlainTable {
    bool plain[256] = {};
    constexpr PlainTable()
    {
        // Only 0x20..0x7F can be plain, so NUL, control characters and bytes from 0x80 up all stop
        // the plain scans, including at the end of the text.
        for (int c = 0x20; c < 0x80; ++c)
            plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainTable plain_chars;

// True if [from, to) has no backslash, control or non-ASCII character: a loop without branches on the
// characters, which the compiler vectorises (this file is built with -O3).
bool all_plain(const char *from, const char *to)
{
    unsigned special = 0;
    for (; from < to; ++from) {
        const auto c = static_cast<unsigned char>(*from);
        // Each comparison gives 0 or 1 and is ORed in, so the loop never exits early.
        special |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c >= 0x80) |
                   static_cast<unsigned>(c == '\\');
    }
    return special == 0;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Example: 0xE9 becomes C3 A9. No caller passes a surrogate or anything above 0x10FFFF, the most a
// surrogate pair decodes to.
void append_utf8(SecretString &out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

bool is_plain_json_text(std::string_view text)
{
    // The terminating NUL the UTF-8 check may look at is not part of a string_view: check lengths first.
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *const end = p + text.size();
    while (p < end) {
        // A true result means every character can stand between JSON quotes as it is: printable
        // ASCII other than the quote and backslash, or well-formed UTF-8.
        if (plain_chars.plain[*p]) {
            ++p;
            continue;
        }
        if (*p < 0x80)
            return false;
        // The zeroed copy holds at most the bytes that are left, so a sequence cut short by the
        // end of the view meets a 0, which is no continuation byte, and utf8_length returns 0.
        unsigned char sequence[4] = {};
        const std::size_t available = std::min<std::size_t>(4, static_cast<std::size_t>(end - p));
        std::copy_n(p, available, sequence);
        const std::size_t n = utf8_length(sequence);
        if (n == 0)
            return false;
        p += n;
    }
    return true;
}

bool JsonNumber::to_u32(std::uint32_t &out) const
{
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    if (kind == Kind::Unsigned && u <= max) {
        out = static_cast<std::uint32_t>(u);
        return true;
    }
    // Example: 5e9 is above max and 2.5 is not whole, so both return false; the denorm_min that
    // number() gives for tiny values is never whole either.
    if (kind == Kind::Float && d >= 0 && d <= max && d == std::floor(d)) {
        out = static_cast<std::uint32_t>(d);
        return true;
    }
    return false;
}

JsonReader::JsonReader(const char *text, const char *what)
    : p_(text), end_(text + std::strlen(text)), what_(what)
{
    // A leading EF must begin the byte order mark EF BB BF, which is skipped. The checks stop at
    // the first mismatch, so a short text is never read past its NUL.
    if (static_cast<unsigned char>(p_[0]) == 0xEF) {
        if (static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
            fail();
        p_ += 3;
    }
}

void JsonReader::fail() const
{
    throw CryptoError(std::string(what_) + " is not valid JSON");
}

void JsonReader::skip_ws()
{
    while (is_ws(*p_))
        ++p_;
}

void JsonReader::expect(char c)
{
    skip_ws();
    if (*p_ != c)
        fail();
    ++p_;
}

JsonReader::Type JsonReader::peek()
{
    skip_ws();
    // Only the first character is looked at, and literals are checked in full when read, so Bool
    // here does not yet mean that true or false follows.
    switch (*p_) {
    case '{':
        return Type::Object;
    case '[':
        return Type::Array;
    case '"':
        return Type::String;
    case 'n':
        return Type::Null;
    case 't':
    case 'f':
        return Type::Bool;
    default:
        if (*p_ == '-' || is_digit(*p_))
            return Type::Number;
        fail();
    }
}

void JsonReader::begin_object()
{
    expect('{');
    open_ += '{';
}

void JsonReader::begin_array()
{
    expect('[');
    open_ += '[';
}

bool JsonReader::next_member(std::string_view &key)
{
    // The top of open_ is '{' for an object with no member read yet and '}' once one has been,
    // which is when a comma must come before the next key. Example for {"a":1,"b":2}: the first
    // call reads "a" with no comma, the second requires one, and the third meets the brace and
    // pops. The caller must read or skip each value between calls.
    if (open_.empty() || (open_.back() != '{' && open_.back() != '}'))
        fail();
    skip_ws();
    if (*p_ == '}') {
        ++p_;
        open_.pop_back();
        return false;
    }
    if (open_.back() == '}')
        expect(',');
    open_.back() = '}';
    skip_ws();
    // Keys go into key_buffer_, so a decoded key stays valid while its value is read as a string
    // into value_buffer_.
    key = read_string(key_buffer_);
    expect(':');
    return true;
}

bool JsonReader::next_element()
{
    if (open_.empty() || (open_.back() != '[' && open_.back() != ']'))
        fail();
    skip_ws();
    if (*p_ == ']') {
        ++p_;
        open_.pop_back();
        return false;
    }
    if (open_.back() == ']')
        expect(',');
    // The same two states as for members: '[' before the first element, ']' once a comma is
    // needed.
    open_.back() = ']';
    return true;
}

std::string_view JsonReader::string()
{
    skip_ws();
    return read_string(value_buffer_);
}

std::string_view JsonReader::read_string(SecretString &buffer)
{
    if (*p_ != '"')
        fail();
    const char *const start = ++p_;
    // Most strings (hex, names) are plain ASCII up to the closing quote.
    if (const auto *quote = static_cast<const char *>(std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_)));
        quote != nullptr && all_plain(p_, quote)) {
        p_ = quote + 1;
        return {start, static_cast<std::size_t>(quote - start)};
    }
    bool decoded = false; // true once an escape was met: the text is then built in `buffer`
    for (;;) {
        if (!decoded)
            while (plain_chars.plain[static_cast<unsigned char>(*p_)])
                ++p_;
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            const std::string_view plain(start, static_cast<std::size_t>(p_ - start));
            ++p_;
            return decoded ? std::string_view(buffer.data(), buffer.size()) : plain;
        }
        if (c < 0x20) // control characters, and the end of the text
            fail();
        if (c < 0x80 && c != '\\') {
            if (decoded)
                buffer += static_cast<char>(c);
            ++p_;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = utf8_length(reinterpret_cast<const unsigned char *>(p_));
            if (n == 0)
                fail();
            if (decoded)
                buffer.append(p_, n);
            p_ += n;
            continue;
        }
        // An escape.
        if (!decoded) {
            // At the first escape, the text read so far is copied into the buffer and every later
            // character is appended to it. With no escape, the result stays a view into the text
            // even on this path.
            buffer.assign(start, p_);
            decoded = true;
        }
        ++p_;
        switch (*p_) {
        case '"':
        case '\\':
        case '/':
            buffer += *p_;
            break;
        case 'b':
            buffer += '\b';
            break;
        case 'f':
            buffer += '\f';
            break;
        case 'n':
            buffer += '\n';
            break;
        case 'r':
            buffer += '\r';
            break;
        case 't':
            buffer += '\t';
            break;
        case 'u': {
            auto code_unit = [this](const char *at) {
                std::uint32_t v = 0;
                for (int i = 0; i < 4; ++i) {
                    const int d = hex_digit(at[i]);
                    if (d < 0)
                        fail();
                    v = v * 16 + static_cast<std::uint32_t>(d);
                }
                return v;
            };
            // code_unit fails at the first non-hex character, a NUL included, so it never reads
            // past the text. p_ ends on the last hex digit, and the ++p_ after the switch steps
            // past it.
            std::uint32_t cp = code_unit(p_ + 1);
            p_ += 4;
            if (cp >= 0xDC00 && cp <= 0xDFFF)
                fail(); // a low surrogate on its own
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (p_[1] != '\\' || p_[2] != 'u')
                    fail();
                const std::uint32_t low = code_unit(p_ + 3);
                if (low < 0xDC00 || low > 0xDFFF)
                    fail();
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                p_ += 6;
            }
            append_utf8(buffer, cp);
            break;
        }
        default:
            fail();
        }
        ++p_;
    }
}

JsonNumber JsonReader::number()
{
    skip_ws();
    const char *const start = p_;
    JsonNumber n;
    const bool negative = *p_ == '-';
    if (negative)
        ++p_;
    const char *const digits = p_;
    // JSON numbers take no leading zeros, so a first 0 is the whole integer part.
    if (*p_ == '0')
        ++p_;
    else if (is_digit(*p_))
        while (is_digit(*p_))
            ++p_;
    else
        fail();
    const char *const int_end = p_;
    bool integral = true;
    if (*p_ == '.') {
        ++p_;
        if (!is_digit(*p_))
            fail();
        while (is_digit(*p_))
            ++p_;
        integral = false;
    }
    const char *const mantissa_end = p_;
    long long exponent = 0;
    if (*p_ == 'e' || *p_ == 'E') {
        ++p_;
        const bool minus = *p_ == '-';
        if (*p_ == '+' || *p_ == '-')
            ++p_;
        if (!is_digit(*p_))
            fail();
        for (; is_digit(*p_); ++p_)
            if (exponent < 1000000000)
                exponent = exponent * 10 + (*p_ - '0');
        if (minus)
            exponent = -exponent;
        integral = false;
    }

    if (integral) {
        if (!negative) {
            // digits skips the minus sign. A value over 64 bits, such as 18446744073709551616,
            // fails here with result_out_of_range and is read as a double instead.
            const auto r = std::from_chars(digits, int_end, n.u);
            if (r.ec == std::errc()) {
                n.kind = JsonNumber::Kind::Unsigned;
                return n;
            }
        } else {
            std::int64_t v = 0;
            if (std::from_chars(start, int_end, v).ec == std::errc()) {
                n.kind = JsonNumber::Kind::Signed;
                return n;
            }
        }
    }
    // Fractions, exponents and integers beyond 64 bits are read as a double.
    n.kind = JsonNumber::Kind::Float;
    const auto r = std::from_chars(start, p_, n.d);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large is not valid JSON (as for the tree parser); too small is some value below the
        // double range, which is never an integer.
        long long magnitude = exponent;
        // magnitude is m in value = 0.d… × 10^m, where d is the first nonzero digit. Example:
        // 1e400 gives 400 + 1 = 401 and fails. 0.0001e-400 has three zeros between the point and
        // the 1, giving -400 - 3 = -403, so the value becomes denorm_min.
        const char *first = digits;
        while (first < mantissa_end && (*first == '0' || *first == '.'))
            ++first;
        if (first < int_end)
            magnitude += int_end - first;
        else
            magnitude -= first - int_end - 1;
        if (magnitude > 0)
            fail();
        n.d = std::numeric_limits<double>::denorm_min();
    } else if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(n.d)) {
        fail();
    }
    return n;
}

void JsonReader::read_literal(const char *word)
{
    // A mismatch, the NUL included, fails at once, so the loop never passes the end of the text.
    for (; *word; ++word, ++p_)
        if (*p_ != *word)
            fail();
}

void JsonReader::null()
{
    skip_ws();
    read_literal("null");
}

void JsonReader::skip_scalar()
{
    switch (peek()) {
    case Type::String:
        read_string(value_buffer_);
        break;
    case Type::Number:
        number();
        break;
    case Type::Null:
        read_literal("null");
        break;
    case Type::Bool:
        // peek left p_ on the first letter, which tells true from false.
        read_literal(*p_ == 't' ? "true" : "false");
        break;
    default:
        fail();
    }
}

void JsonReader::skip()
{
    // Containers opened while skipping, innermost last.
    std::string nesting;
    // Example for {"a":[1,2]}: the brace pushes '}' and its key is read, and the bracket pushes
    // ']'. Each element is skipped, with the comma loop below in between, then ']' and '}' are
    // popped and the empty nesting returns.
    for (;;) {
        // A value.
        const Type t = peek();
        if (t == Type::Object || t == Type::Array) {
            const char close = t == Type::Object ? '}' : ']';
            ++p_;
            skip_ws();
            // An empty container is closed at once. Otherwise its closer is pushed and, for an
            // object, the first key and colon are read, so the loop goes on at a value.
            if (*p_ != close) {
                nesting += close;
                if (t == Type::Object) {
                    read_string(key_buffer_);
                    expect(':');
                }
                continue;
            }
            ++p_;
        } else {
            skip_scalar();
        }
        // After a value: close containers until one goes on with a comma.
        for (;;) {
            if (nesting.empty())
                return;
            skip_ws();
            if (*p_ == nesting.back()) {
                ++p_;
                nesting.pop_back();
                continue;
            }
            // Anything but the innermost closer or a comma is an error. After a comma inside an
            // object, the next key and colon are consumed as well.
            if (*p_ != ',')
                fail();
            ++p_;
            if (nesting.back() == '}') {
                skip_ws();
                read_string(key_buffer_);
                expect(':');
            }
            break;
        }
    }
}

void JsonReader::finish()
{
    skip_ws();
    // Only whitespace may follow, and every container opened with begin_object or begin_array must
    // have been closed through next_member or next_element.
    if (*p_ != '\0' || !open_.empty())
        fail();
}

} // namespace cv
