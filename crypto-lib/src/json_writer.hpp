// Writes the library's fixed-shape JSON (hex texts, integers, null) straight into a wiping string.
// Used on the hot path of the ratchet, where building a JSON tree first costs more than the crypto.
#pragma once

#include "hex.hpp"
#include "secure_buffer.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace cv {

class JsonWriter {
public:
    explicit JsonWriter(std::size_t capacity) { out_.reserve(capacity); }

    JsonWriter &begin_object() { return separator().raw("{", true); }
    JsonWriter &end_object() { return raw("}", false); }
    JsonWriter &begin_array() { return separator().raw("[", true); }
    JsonWriter &end_array() { return raw("]", false); }

    // `name` is a plain ASCII member name.
    JsonWriter &key(std::string_view name)
    {
        separator();
        out_ += '"';
        out_ += name;
        out_ += "\":";
        first_ = true; // the value follows without a comma
        return *this;
    }

    JsonWriter &hex(const unsigned char *data, std::size_t size)
    {
        separator();
        out_ += '"';
        const std::size_t at = out_.size();
        out_.resize(at + size * 2 + 1);
        hex_encode(data, size, out_.data() + at);
        out_.back() = '"';
        return *this;
    }
    template <std::size_t N> JsonWriter &hex(const Secret<N> &s) { return hex(s.data(), N); }
    JsonWriter &hex(const Bytes &b) { return hex(b.data(), b.size()); }

    JsonWriter &number(std::uint64_t v)
    {
        separator();
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
        return *this;
    }

    JsonWriter &null()
    {
        separator();
        out_ += "null";
        return *this;
    }

    // A text that needs no escape (is_plain_json_text), in quotes.
    JsonWriter &plain_string(std::string_view text)
    {
        separator();
        out_ += '"';
        out_ += text;
        out_ += '"';
        return *this;
    }

    // An already serialised JSON value.
    JsonWriter &value(std::string_view json)
    {
        separator();
        out_ += json;
        return *this;
    }

    SecretString take() { return std::move(out_); }

private:
    JsonWriter &separator()
    {
        if (!first_)
            out_ += ',';
        first_ = false;
        return *this;
    }
    JsonWriter &raw(const char *s, bool opens)
    {
        out_ += s;
        first_ = opens;
        return *this;
    }

    SecretString out_;
    bool first_ = true;
};

} // namespace cv
