/*
 * Runs Double Ratchet sessions whose whole state lives in a RatchetState that callers pass in and
 * get back. ratchet_init seeds it from an X3DH shared secret, and ratchet_encrypt advances the
 * sending chain. ratchet_decrypt works on a copy, turns the DH ratchet when a new header key
 * appears, and writes the copy back only after the message authenticates. state_from_text and
 * message_from_text read the JSON forms strictly through the Members helper, and write_state
 * produces the state JSON that state_from_text accepts.
 */
#include "double_ratchet.hpp"

#include "aead.hpp"
#include "error.hpp"
#include "hex.hpp"
#include "json_reader.hpp"
#include "kdf.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <string>

namespace cv {

namespace {
constexpr char rk_info[] = "corvane-ratchet-v1";
constexpr const char *msg_what = "ratchet message";

// Uses the current root key as the HKDF salt and splits the 64 output bytes: the first 32 replace
// rk in place and the last 32 become the new chain key.
void kdf_rk(Key32 &rk, const Key32 &dh_out, Key32 &chain_key)
{
    Secret<64> okm;
    hkdf_sha256(rk.data(), rk.size(), dh_out.data(), dh_out.size(), rk_info, okm.data(), okm.size());
    std::memcpy(rk.data(), okm.data(), 32);
    std::memcpy(chain_key.data(), okm.data() + 32, 32);
}

// Both MACs are computed from the chain key as it was on entry, because the second is finished
// before the assignment. The message key and the next chain key are therefore separate outputs of
// the same key.
Key32 kdf_ck(Key32 &ck)
{
    static constexpr unsigned char message_constant = 0x01;
    static constexpr unsigned char chain_constant = 0x02;
    const HmacSha256 h(ck.data(), ck.size());
    Key32 mk = h.mac(&message_constant, 1);
    ck = h.mac(&chain_constant, 1);
    return mk;
}

// The header part is 32 (ratchet key) + 4 (pn) + 4 (n) + 16 (id) = 56 bytes after the 64-byte
// session AD, hence the reservation. Sender and receiver must build it identically or the tag
// fails.
Bytes message_ad(const RatchetState &s, const Key32 &dh, std::uint32_t pn, std::uint32_t n,
                 const Secret<16> &id, const Bytes &extra)
{
    Bytes ad;
    ad.reserve(64 + 56 + extra.size());
    append(ad, s.ad);
    append(ad, dh);
    append_u32_be(ad, pn);
    append_u32_be(ad, n);
    append(ad, id);
    append(ad, extra.data(), extra.size());
    return ad;
}

// Stores the message keys of the current receiving chain from nr up to, but not including, until.
// Example: nr 3 and until 6 stores keys for 3, 4 and 5 and leaves nr at 6. A gap over 1000 throws
// before anything is derived. Past 2000 stored keys the oldest are dropped, so their messages can
// no longer be read.
void skip_message_keys(RatchetState &s, std::uint32_t until)
{
    if (!s.ckr || until <= s.nr)
        return;
    if (until - s.nr > max_skip_per_chain)
        throw CryptoError("the message would skip more than 1000 messages of one chain");
    while (s.nr < until) {
        SkippedKey k;
        k.dh = *s.dhr;
        k.n = s.nr;
        k.mk = kdf_ck(*s.ckr);
        s.skipped.push_back(std::move(k));
        ++s.nr;
        while (s.skipped.size() > max_skipped_keys)
            s.skipped.pop_front();
    }
}

// Turns to the peer's new key. The receiving chain comes from the current sending key pair, then a
// fresh pair makes the sending chain, with each step feeding the root key into the next. pn keeps
// the length of the finished sending chain for the next header.
void dh_ratchet(RatchetState &s, const Key32 &header_key)
{
    s.pn = s.ns;
    s.ns = 0;
    s.nr = 0;
    s.dhr = header_key;
    s.ckr.emplace();
    kdf_rk(s.rk, x25519_dh(s.dhs.secret_key, *s.dhr, "ratchet step"), *s.ckr);
    s.dhs = generate_x25519();
    s.cks.emplace();
    kdf_rk(s.rk, x25519_dh(s.dhs.secret_key, *s.dhr, "ratchet step"), *s.cks);
}

// Starting size for the JSON writer: a fixed part plus 160 characters per skipped key, each of
// which carries two 64-character hex keys.
std::size_t state_text_capacity(const RatchetState &s)
{
    return 720 + 160 * s.skipped.size();
}

// Uses libsodium's constant-time comparison over the full 32 bytes.
bool same_key(const Key32 &a, const Key32 &b)
{
    return sodium_memcmp(a.data(), b.data(), 32) == 0;
}

void optional_hex(JsonWriter &w, const std::optional<Key32> &k)
{
    if (k)
        w.hex(*k);
    else
        w.null();
}

// The members of one of the library's fixed-shape objects: each known name may appear once; the
// first missing one is named in the error.
template <std::size_t N> class Members {
public:
    // names_ keeps a reference, so the array passed must outlive the object; the callers pass
    // namespace-level constants.
    Members(const char *what, const std::array<const char *, N> &names) : what_(what), names_(names) {}

    // The index of `key`, or -1 for a member to skip.
    int find(std::string_view key)
    {
        for (std::size_t i = 0; i < N; ++i) {
            if (key == names_[i]) {
                if (seen_[i])
                    throw CryptoError(std::string(what_) + " has \"" + names_[i] + "\" more than once");
                seen_[i] = true;
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    void require(std::size_t i) const
    {
        if (!seen_[i])
            throw CryptoError(std::string(what_) + " has no \"" + names_[i] + "\"");
    }

private:
    const char *what_;
    const std::array<const char *, N> &names_;
    std::array<bool, N> seen_{};
};

std::string member_name(const char *what, const char *key)
{
    return std::string(what) + " \"" + key + "\"";
}

std::string_view text_value(JsonReader &r, const char *what, const char *key)
{
    if (r.peek() != JsonReader::Type::String)
        throw CryptoError(member_name(what, key) + " must be a string");
    return r.string();
}

// The text must hold exactly N bytes, that is 2N hex characters; hex_problem adds the reason it
// does not.
template <std::size_t N> void hex_value(JsonReader &r, const char *what, const char *key, Secret<N> &out)
{
    const std::string_view text = text_value(r, what, key);
    if (!try_from_hex(text, out.data(), N))
        throw CryptoError(member_name(what, key) + hex_problem(text, N));
}

// Any length of hex is accepted here, for ciphertext and extra associated data.
void hex_bytes_value(JsonReader &r, const char *what, const char *key, Bytes &out)
{
    const std::string_view text = text_value(r, what, key);
    if (!try_from_hex_any(text, out))
        throw CryptoError(member_name(what, key) + hex_problem(text, std::nullopt));
}

// A key or null.
void optional_hex_value(JsonReader &r, const char *what, const char *key, std::optional<Key32> &out)
{
    if (r.peek() == JsonReader::Type::Null) {
        r.null();
        out.reset();
        return;
    }
    hex_value(r, what, key, out.emplace());
}

// Anything but a number that fits in 32 unsigned bits, such as a negative value or a string,
// throws.
std::uint32_t u32_value(JsonReader &r, const char *what, const char *key)
{
    std::uint32_t v = 0;
    if (r.peek() != JsonReader::Type::Number || !r.number().to_u32(v))
        throw CryptoError(member_name(what, key) + " must be an integer from 0 to 4294967295");
    return v;
}

// Opens the top-level object; valid JSON of another type gets its own message.
void begin_top_object(JsonReader &r, const char *what)
{
    // The value is skipped and the text finished before throwing, so a malformed text is reported
    // by the reader rather than as the wrong type.
    if (r.peek() != JsonReader::Type::Object) {
        r.skip();
        r.finish();
        throw CryptoError(std::string(what) + " must be a JSON object");
    }
    r.begin_object();
}

// Member names, and their indices in the same order.
constexpr std::array<const char *, 12> state_members = {"v",   "ad",  "dhs_public", "dhs_secret",
                                                        "dhr", "rk",  "cks",        "ckr",
                                                        "ns",  "nr",  "pn",         "skipped"};
// Enumerator values must match the positions in the name arrays, since find returns those
// positions.
enum StateMember { s_v, s_ad, s_dhs_public, s_dhs_secret, s_dhr, s_rk, s_cks, s_ckr, s_ns, s_nr, s_pn, s_skipped };
constexpr std::array<const char *, 3> skipped_members = {"dh", "n", "mk"};
enum SkippedMember { k_dh, k_n, k_mk };
constexpr std::array<const char *, 7> message_members = {"id",    "header_key", "pn", "n",
                                                          "nonce", "ciphertext", "ad"};
enum MessageMember { m_id, m_header_key, m_pn, m_n, m_nonce, m_ciphertext, m_ad };

// Fills out in array order. The 2000 cap is checked before each new entry, so 2000 entries pass
// and a 2001st throws. Each entry needs dh, n and mk; its other members are skipped.
void read_skipped(JsonReader &r, std::deque<SkippedKey> &out)
{
    constexpr const char *what = "skipped key";
    if (r.peek() != JsonReader::Type::Array)
        throw CryptoError("ratchet state \"skipped\" must be an array of at most 2000 keys");
    r.begin_array();
    while (r.next_element()) {
        if (out.size() == max_skipped_keys)
            throw CryptoError("ratchet state \"skipped\" must be an array of at most 2000 keys");
        if (r.peek() != JsonReader::Type::Object)
            throw CryptoError("ratchet state \"skipped\" entries must be objects");
        SkippedKey &k = out.emplace_back();
        Members m(what, skipped_members);
        r.begin_object();
        for (std::string_view key; r.next_member(key);) {
            switch (m.find(key)) {
            case k_dh:
                hex_value(r, what, "dh", k.dh);
                break;
            case k_n:
                k.n = u32_value(r, what, "n");
                break;
            case k_mk:
                hex_value(r, what, "mk", k.mk);
                break;
            default:
                r.skip();
            }
        }
        for (std::size_t i = 0; i < skipped_members.size(); ++i)
            m.require(i);
    }
}
} // namespace

// As initiator, a fresh sending pair against the peer's signed pre-key gives the first sending
// chain, so it can send at once but has no receiving chain. As responder, the signed pre-key pair
// becomes the sending pair after its public half is checked, and no chain exists until the first
// message arrives.
RatchetState ratchet_init(const SharedSecret &secret, bool initiator)
{
    RatchetState s;
    s.ad = secret.ad;
    if (initiator) {
        if (secret.spk_secret)
            throw CryptoError("the shared secret is a responder's: initialise the ratchet as responder");
        s.dhs = generate_x25519();
        s.dhr = secret.spk_public;
        s.rk = secret.sk;
        s.cks.emplace();
        kdf_rk(s.rk, x25519_dh(s.dhs.secret_key, *s.dhr, "ratchet start"), *s.cks);
    } else {
        if (!secret.spk_secret)
            throw CryptoError("the shared secret is an initiator's: initialise the ratchet as initiator");
        s.dhs.secret_key = *secret.spk_secret;
        s.dhs.public_key = x25519_public(s.dhs.secret_key);
        if (!same_key(s.dhs.public_key, secret.spk_public))
            throw CryptoError("the shared secret's signed pre-key does not match its secret");
        s.rk = secret.sk;
    }
    return s;
}

// Derives the message key from a copy of the sending chain and writes the chain and ns back only
// after the message text is built, so a throw leaves state unchanged.
SecretString ratchet_encrypt(RatchetState &s, std::string_view plaintext, std::string_view associated_data)
{
    if (!s.cks)
        throw CryptoError("the session cannot send before it has received a message from the peer");
    // ns is sent and then incremented, so the largest value is refused to keep it from wrapping to
    // 0.
    if (s.ns == std::numeric_limits<std::uint32_t>::max())
        throw CryptoError("the sending chain is exhausted");

    // The random id is bound into the associated data, so it cannot be altered without the tag
    // failing.
    Secret<16> id;
    randombytes_buf(id.data(), id.size());
    Bytes extra(associated_data.begin(), associated_data.end());
    Key32 ck = *s.cks;
    const Key32 mk = kdf_ck(ck);
    const Sealed sealed = aead_seal(mk, plaintext, message_ad(s, s.dhs.public_key, s.pn, s.ns, id, extra));

    JsonWriter m(256 + 2 * (sealed.ciphertext.size() + extra.size()));
    m.begin_object();
    m.key("id").hex(id);
    m.key("header_key").hex(s.dhs.public_key);
    m.key("pn").number(s.pn);
    m.key("n").number(s.ns);
    m.key("nonce").hex(sealed.nonce);
    m.key("ciphertext").hex(sealed.ciphertext);
    if (!extra.empty())
        m.key("ad").hex(extra);
    m.end_object();

    *s.cks = ck;
    ++s.ns;
    return m.take();
}

// Every change goes to the copy s; state is replaced only after aead_open succeeds, which is what
// makes the call all-or-nothing.
SecretString ratchet_decrypt(RatchetState &state, const RatchetMessage &m)
{
    const Secret<16> &id = m.id;
    const Key32 &header_key = m.header_key;
    const std::uint32_t pn = m.pn;
    const std::uint32_t n = m.n;
    const auto &nonce = m.nonce;
    const Bytes &ciphertext = m.ciphertext;
    const Bytes &extra = m.extra;
    constexpr const char *failure = "decryption failed: wrong session or tampered message";

    RatchetState s = state;
    // Stored keys are tried first. A match on both key and number is used once and then erased, so
    // the same message cannot be read twice.
    for (auto it = s.skipped.begin(); it != s.skipped.end(); ++it) {
        if (it->n == n && same_key(it->dh, header_key)) {
            SecretString plain =
                aead_open(it->mk, nonce, ciphertext, message_ad(s, header_key, pn, n, id, extra), failure);
            s.skipped.erase(it);
            state = std::move(s);
            return plain;
        }
    }

    // A new header key first stores the keys left in the old chain up to pn, the peer's count for
    // that chain, then turns the ratchet. On the same key, a number below nr was already used or
    // skipped.
    if (!s.dhr || !same_key(*s.dhr, header_key)) {
        skip_message_keys(s, pn);
        dh_ratchet(s, header_key);
    } else if (n < s.nr) {
        throw CryptoError("the message was already decrypted or its key was dropped");
    }
    // The initiator's first peer key (the signed pre-key) has no receiving chain.
    if (!s.ckr)
        throw CryptoError(failure);
    if (n == std::numeric_limits<std::uint32_t>::max())
        throw CryptoError("the receiving chain is exhausted");
    // Example: nr 2 and n 5 stores keys 2, 3 and 4, derives the key for 5 and leaves nr at 6.
    skip_message_keys(s, n);
    const Key32 mk = kdf_ck(*s.ckr);
    ++s.nr;
    SecretString plain =
        aead_open(mk, nonce, ciphertext, message_ad(s, header_key, pn, n, id, extra), failure);
    state = std::move(s);
    return plain;
}

// Writes every member, secrets included, in the order of state_members; absent optional keys
// become null.
void write_state(JsonWriter &w, const RatchetState &s)
{
    w.begin_object();
    w.key("v").number(1);
    w.key("ad").hex(s.ad);
    w.key("dhs_public").hex(s.dhs.public_key);
    w.key("dhs_secret").hex(s.dhs.secret_key);
    optional_hex(w.key("dhr"), s.dhr);
    w.key("rk").hex(s.rk);
    optional_hex(w.key("cks"), s.cks);
    optional_hex(w.key("ckr"), s.ckr);
    w.key("ns").number(s.ns);
    w.key("nr").number(s.nr);
    w.key("pn").number(s.pn);
    w.key("skipped").begin_array();
    for (const SkippedKey &k : s.skipped) {
        w.begin_object();
        w.key("dh").hex(k.dh);
        w.key("n").number(k.n);
        w.key("mk").hex(k.mk);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

SecretString state_to_text(const RatchetState &s)
{
    JsonWriter w(state_text_capacity(s));
    write_state(w, s);
    return w.take();
}

// All 12 members are required, and this is checked after the whole text has been read. Version 1
// is the only one accepted; any other value, or a non-number, is reported as unknown.
RatchetState state_from_text(const char *text)
{
    constexpr const char *what = "ratchet state";
    JsonReader r(text, what);
    begin_top_object(r, what);
    Members m(what, state_members);
    RatchetState s;
    for (std::string_view key; r.next_member(key);) {
        switch (m.find(key)) {
        case s_v: {
            std::uint64_t v = 0;
            if (r.peek() == JsonReader::Type::Number) {
                const JsonNumber num = r.number();
                if (num.kind == JsonNumber::Kind::Unsigned)
                    v = num.u;
            }
            if (v != 1)
                throw CryptoError("ratchet state has an unknown version");
            break;
        }
        case s_ad:
            hex_value(r, what, "ad", s.ad);
            break;
        case s_dhs_public:
            hex_value(r, what, "dhs_public", s.dhs.public_key);
            break;
        case s_dhs_secret:
            hex_value(r, what, "dhs_secret", s.dhs.secret_key);
            break;
        case s_dhr:
            optional_hex_value(r, what, "dhr", s.dhr);
            break;
        case s_rk:
            hex_value(r, what, "rk", s.rk);
            break;
        case s_cks:
            optional_hex_value(r, what, "cks", s.cks);
            break;
        case s_ckr:
            optional_hex_value(r, what, "ckr", s.ckr);
            break;
        case s_ns:
            s.ns = u32_value(r, what, "ns");
            break;
        case s_nr:
            s.nr = u32_value(r, what, "nr");
            break;
        case s_pn:
            s.pn = u32_value(r, what, "pn");
            break;
        case s_skipped:
            read_skipped(r, s.skipped);
            break;
        default:
            r.skip();
        }
    }
    r.finish();
    for (std::size_t i = 0; i < state_members.size(); ++i)
        m.require(i);
    // A receiving chain without its peer key is refused, since skip_message_keys reads dhr
    // whenever ckr is set.
    if (s.ckr && !s.dhr)
        throw CryptoError("ratchet state has a receiving chain without a peer key");
    return s;
}

// Reads one message; every member except ad is required, and a null or absent ad leaves extra
// empty.
RatchetMessage message_from_text(const char *text)
{
    JsonReader r(text, msg_what);
    begin_top_object(r, msg_what);
    Members m(msg_what, message_members);
    RatchetMessage msg;
    for (std::string_view key; r.next_member(key);) {
        switch (m.find(key)) {
        case m_id:
            hex_value(r, msg_what, "id", msg.id);
            break;
        case m_header_key:
            hex_value(r, msg_what, "header_key", msg.header_key);
            break;
        case m_pn:
            msg.pn = u32_value(r, msg_what, "pn");
            break;
        case m_n:
            msg.n = u32_value(r, msg_what, "n");
            break;
        case m_nonce:
            hex_value(r, msg_what, "nonce", msg.nonce);
            break;
        case m_ciphertext:
            hex_bytes_value(r, msg_what, "ciphertext", msg.ciphertext);
            break;
        case m_ad:
            // Optional: absent or null means none.
            if (r.peek() == JsonReader::Type::Null)
                r.null();
            else
                hex_bytes_value(r, msg_what, "ad", msg.extra);
            break;
        default:
            r.skip();
        }
    }
    r.finish();
    // The range relies on ad being the last enumerator.
    for (std::size_t i = m_id; i < m_ad; ++i) // all but "ad"
        m.require(i);
    return msg;
}

} // namespace cv
