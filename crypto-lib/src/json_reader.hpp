// A strict pull reader for the library's own JSON inputs on the ratchet's hot path (state and message
// texts), where building a JSON tree first cost more than the cryptography.
//
// It accepts what the tree parser accepted and nothing more: RFC 8259 JSON with an optional UTF-8 byte
// order mark, strings checked for UTF-8 and control characters, escapes (surrogate pairs included)
// decoded, numbers whose value does not fit a double refused. Values the caller does not want (unknown
// members) are skipped with the same checks, nesting included, without recursion. Any syntax error
// throws "<what> is not valid JSON".
//
// Decoded strings live in the input (when they hold no escape) or in wiped buffers of the reader.
#pragma once

#include "secure_buffer.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace cv {

// True if JSON carries `text` verbatim between quotes: well-formed UTF-8 without quote, backslash or
// control characters (0x7F included, as nlohmann's serializer writes it). Other texts need escapes.
bool is_plain_json_text(std::string_view text);

struct JsonNumber {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0; // Unsigned: the value
    double d = 0;        // Float (also integers too large for 64 bits): the value

    // The value when it is an integer from 0 to 2^32-1, written as an integer or as an exact float
    // ("1e+06", "5.0"), as the tree reader accepted it.
    bool to_u32(std::uint32_t &out) const;
};

class JsonReader {
public:
    enum class Type { Null, Bool, Number, String, Array, Object };

    // `text` is NUL-terminated and must outlive the reader; `what` names it in errors.
    JsonReader(const char *text, const char *what);
    JsonReader(const JsonReader &) = delete;
    JsonReader &operator=(const JsonReader &) = delete;

    // The type of the next value (white space skipped); a character that starts no value is an error.
    Type peek();

    // for (std::string_view key; r.next_member(key);) { read or skip the value }
    void begin_object();
    bool next_member(std::string_view &key);
    // for (; r.next_element();) { read or skip the value }
    void begin_array();
    bool next_element();

    // The decoded text; valid until the next string is read.
    std::string_view string();
    JsonNumber number();
    void null();
    void skip();
    // Only white space may follow the top-level value.
    void finish();

    [[noreturn]] void fail() const;

private:
    void skip_ws();
    void expect(char c);
    std::string_view read_string(SecretString &buffer);
    void read_literal(const char *word);
    void skip_scalar();

    const char *p_;
    const char *end_; // the terminating NUL
    const char *what_;
    SecretString key_buffer_;
    SecretString value_buffer_;
    // First-member flags of the containers opened with begin_object/begin_array.
    std::string open_;
};

} // namespace cv
