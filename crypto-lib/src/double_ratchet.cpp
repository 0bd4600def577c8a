#include "double_ratchet.hpp"

#include "aead.hpp"
#include "error.hpp"
#include "hex.hpp"
#include "json_fields.hpp"
#include "json_writer.hpp"
#include "kdf.hpp"

#include <cstring>
#include <limits>

namespace cv {

namespace {
constexpr char rk_info[] = "corvane-ratchet-v1";
constexpr const char *msg_what = "ratchet message";

void kdf_rk(Key32 &rk, const Key32 &dh_out, Key32 &chain_key)
{
    const Bytes okm = hkdf_sha256(rk.data(), rk.size(), dh_out.data(), dh_out.size(), rk_info, 64);
    std::memcpy(rk.data(), okm.data(), 32);
    std::memcpy(chain_key.data(), okm.data() + 32, 32);
}

Key32 kdf_ck(Key32 &ck)
{
    static constexpr unsigned char message_constant = 0x01;
    static constexpr unsigned char chain_constant = 0x02;
    Key32 mk = hmac_sha256(ck.data(), ck.size(), &message_constant, 1);
    ck = hmac_sha256(ck.data(), ck.size(), &chain_constant, 1);
    return mk;
}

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

std::optional<Key32> optional_hex_field(const Json &j, const char *key, const char *what)
{
    field(j, key, what);
    if (!has_value(j, key))
        return std::nullopt;
    return hex_field<32>(j, key, what);
}
} // namespace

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

SecretString ratchet_encrypt(RatchetState &s, std::string_view plaintext, std::string_view associated_data)
{
    if (!s.cks)
        throw CryptoError("the session cannot send before it has received a message from the peer");
    if (s.ns == std::numeric_limits<std::uint32_t>::max())
        throw CryptoError("the sending chain is exhausted");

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

SecretString ratchet_decrypt(RatchetState &state, const Json &m)
{
    if (!m.is_object())
        throw CryptoError("ratchet message must be a JSON object");
    const Secret<16> id = hex_field<16>(m, "id", msg_what);
    const Key32 header_key = hex_field<32>(m, "header_key", msg_what);
    const std::uint32_t pn = u32_field(m, "pn", msg_what);
    const std::uint32_t n = u32_field(m, "n", msg_what);
    const auto nonce = hex_field<crypto_aead_xchacha20poly1305_ietf_NPUBBYTES>(m, "nonce", msg_what);
    const Bytes ciphertext = hex_bytes_field(m, "ciphertext", msg_what);
    const Bytes extra = has_value(m, "ad") ? hex_bytes_field(m, "ad", msg_what) : Bytes();
    constexpr const char *failure = "decryption failed: wrong session or tampered message";

    RatchetState s = state;
    for (auto it = s.skipped.begin(); it != s.skipped.end(); ++it) {
        if (it->n == n && same_key(it->dh, header_key)) {
            SecretString plain =
                aead_open(it->mk, nonce, ciphertext, message_ad(s, header_key, pn, n, id, extra), failure);
            s.skipped.erase(it);
            state = std::move(s);
            return plain;
        }
    }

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
    skip_message_keys(s, n);
    const Key32 mk = kdf_ck(*s.ckr);
    ++s.nr;
    SecretString plain =
        aead_open(mk, nonce, ciphertext, message_ad(s, header_key, pn, n, id, extra), failure);
    state = std::move(s);
    return plain;
}

SecretString state_to_text(const RatchetState &s)
{
    JsonWriter w(720 + 160 * s.skipped.size());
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
    return w.take();
}

RatchetState state_from_json(const Json &j)
{
    constexpr const char *what = "ratchet state";
    if (!j.is_object())
        throw CryptoError("ratchet state must be a JSON object");
    const Json &v = field(j, "v", what);
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() != 1)
        throw CryptoError("ratchet state has an unknown version");
    RatchetState s;
    s.ad = hex_field<64>(j, "ad", what);
    s.dhs.public_key = hex_field<32>(j, "dhs_public", what);
    s.dhs.secret_key = hex_field<32>(j, "dhs_secret", what);
    s.dhr = optional_hex_field(j, "dhr", what);
    s.rk = hex_field<32>(j, "rk", what);
    s.cks = optional_hex_field(j, "cks", what);
    s.ckr = optional_hex_field(j, "ckr", what);
    s.ns = u32_field(j, "ns", what);
    s.nr = u32_field(j, "nr", what);
    s.pn = u32_field(j, "pn", what);
    if (s.ckr && !s.dhr)
        throw CryptoError("ratchet state has a receiving chain without a peer key");
    const Json &skipped = field(j, "skipped", what);
    if (!skipped.is_array() || skipped.size() > max_skipped_keys)
        throw CryptoError("ratchet state \"skipped\" must be an array of at most 2000 keys");
    for (const Json &e : skipped) {
        if (!e.is_object())
            throw CryptoError("ratchet state \"skipped\" entries must be objects");
        SkippedKey k;
        k.dh = hex_field<32>(e, "dh", "skipped key");
        k.n = u32_field(e, "n", "skipped key");
        k.mk = hex_field<32>(e, "mk", "skipped key");
        s.skipped.push_back(std::move(k));
    }
    return s;
}

} // namespace cv
