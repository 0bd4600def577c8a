/*
 * Wraps the native crypto library, whose functions take NUL-terminated UTF-8 arguments and return
 * a library-allocated string holding either a result or "ERROR:" and a message. Each public method
 * first checks that the library loaded and wraps its inputs in CArg, which wipes its copy on
 * destruction. The raw answer then goes through takeResult, which copies, wipes and frees it and
 * turns an error into CryptoError. The copy is read as strict UTF-8 text or as a JSON object of
 * text members with required names; ratchet encrypt and decrypt instead split it with a streaming
 * reader. One shared instance locates the library once.
 */
#include "crypto/CryptoFFI.h"

#include "logging/Log.h"

#include <QStringDecoder>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstring>
#include <optional>
#include <string_view>

namespace corvane {
namespace {

using Json = nlohmann::ordered_json;

const QString kComponent = QStringLiteral("CryptoFFI");
// Every library answer that starts with these bytes is an error. The length is 6: the array size
// minus its NUL.
constexpr char kErrorPrefix[] = "ERROR:";
constexpr size_t kErrorPrefixLength = sizeof(kErrorPrefix) - 1;

// Logged by the constructor when no candidate library loads.
void logMissingLibraryBanner()
{
    const QString border(72, QChar(u'='));
    log(kComponent, border);
    log(kComponent, QStringLiteral("WARNING: the corvane_crypto library is not available; encryption is disabled"));
    log(kComponent, QStringLiteral("WARNING: no keys can be generated and no message can be encrypted or decrypted"));
    log(kComponent, QStringLiteral("WARNING: make sure libcorvane_crypto is present in the application directory"));
    log(kComponent, border);
}

// An argument as the library wants it: NUL-terminated UTF-8, or null when absent.
class CArg {
public:
    // Given text, even when empty, passes a real empty string rather than null.
    explicit CArg(const QString &text) : m_bytes(text.toUtf8()), m_given(true) {}
    // An absent optional passes null, which is how optional keys reach the library.
    explicit CArg(const std::optional<QString> &text)
        : m_bytes(text ? text->toUtf8() : QByteArray()), m_given(text.has_value())
    {
    }
    // Only this object's own bytes are wiped; the QString they came from is untouched.
    ~CArg()
    {
        // Inputs are often secret: do not leave them in freed memory.
        if (!m_bytes.isEmpty()) {
            std::memset(m_bytes.data(), 0, static_cast<size_t>(m_bytes.size()));
        }
    }
    // Not copyable, so the pointer from get() belongs to one buffer, which is wiped once.
    CArg(const CArg &) = delete;
    CArg &operator=(const CArg &) = delete;

    // The pointer lives only as long as this CArg, so each method keeps its CArgs as locals across
    // the library call.
    const char *get() const { return m_given ? m_bytes.constData() : nullptr; }

private:
    QByteArray m_bytes;
    bool m_given;
};

// Copies a library result, releases it, and raises on "ERROR:".
QByteArray takeResult(const CryptoFunctions &f, char *raw)
{
    // A null answer raises before any free, since there is nothing to release.
    if (raw == nullptr) {
        throw CryptoError(QStringLiteral("crypto library returned no result"));
    }
    // Copies up to the first NUL, wipes that many bytes of the library's buffer, then hands the
    // buffer back through the library's own free function.
    QByteArray bytes(raw);
    std::memset(raw, 0, static_cast<size_t>(bytes.size()));
    f.freeString(raw);
    // The text after the prefix becomes the message: "ERROR:bad key" raises CryptoError("bad
    // key").
    if (bytes.startsWith(kErrorPrefix)) {
        throw CryptoError(QString::fromUtf8(bytes.constData() + kErrorPrefixLength,
                                            bytes.size() - static_cast<qsizetype>(kErrorPrefixLength)));
    }
    return bytes;
}

QString strictUtf8(const QByteArray &bytes)
{
    // A stateless decoder reports invalid sequences through hasError, so replacement characters
    // never pass unnoticed.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError()) {
        throw CryptoError(QStringLiteral("crypto library returned malformed UTF-8"));
    }
    return text;
}

Json parseObject(const QByteArray &bytes, const char *what)
{
    // With exceptions off, a parse failure yields a discarded value. A valid array or string is
    // refused as well.
    Json value = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        throw CryptoError(QStringLiteral("crypto library returned invalid %1").arg(QLatin1String(what)));
    }
    return value;
}

QString fromUtf8(std::string_view s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A ratchet result, read on every message: "state" (an object) and one more member, `second`, an object
// (the message) or a text (the plaintext); other members are ignored. simdjson's On Demand reader
// checks the UTF-8 and the structure and hands out an object's own text, so the state and the message
// need no parse-and-dump round trip.
struct RatchetResult {
    // Raw JSON text of the state object, with its escapes left as they were.
    QString state;
    // Either the message object's raw JSON or the unescaped plaintext.
    QString second;
};

// Wipes the copy of a result when it goes (the state holds secrets).
struct WipedCopy {
    // Padded so simdjson may read past the end. The destructor wipes it however the parse ends,
    // including when it throws.
    simdjson::padded_string text;
    ~WipedCopy() { std::memset(text.data(), 0, text.size()); }
};

// takeResult for a ratchet result: copied straight into the padded buffer simdjson reads.
void takePaddedResult(const CryptoFunctions &f, char *raw, WipedCopy &out)
{
    // A null or error answer goes to takeResult, which throws, so the code below sees only a real
    // result.
    if (raw == nullptr || std::strncmp(raw, kErrorPrefix, kErrorPrefixLength) == 0) {
        takeResult(f, raw); // raises
    }
    const size_t size = std::strlen(raw);
    // Copied straight into simdjson's padded buffer, skipping the QByteArray copy that takeResult
    // makes.
    out.text = simdjson::padded_string(raw, size);
    std::memset(raw, 0, size);
    f.freeString(raw);
}

RatchetResult splitRatchetResult(const CryptoFunctions &f, char *raw, const char *second, bool secondIsText)
{
    WipedCopy copy;
    takePaddedResult(f, raw, copy);
    const simdjson::padded_string &padded = copy.text;
    const auto invalid = [] { return CryptoError(QStringLiteral("crypto library returned invalid ratchet result")); };
    // One parser per thread, reused between messages so its buffers are not rebuilt on each call.
    thread_local simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    simdjson::ondemand::object object;
    // Any error code, or a top level that is not an object, counts as an invalid result.
    if (parser.iterate(padded).get(doc) || doc.get_object().get(object)) {
        throw invalid();
    }
    std::optional<QString> state, other;
    // On Demand reads the object once, in order. A field that is not used is skipped when the loop
    // moves on.
    for (auto member : object) {
        simdjson::ondemand::field field;
        std::string_view key;
        if (std::move(member).get(field) || field.unescaped_key().get(key)) {
            throw invalid();
        }
        const bool isState = key == "state";
        // Only "state" and the named member are read. For ratchetDecrypt,
        // {"state":{…},"plaintext":"hi","n":3} ignores "n". A key that appears twice keeps its
        // last value.
        if (!isState && key != second) {
            continue; // skipped by the next step of the loop
        }
        simdjson::ondemand::value value = field.value();
        std::string_view text;
        simdjson::ondemand::object inner;
        if (isState || !secondIsText) {
            // raw_json gives the object's own text from the buffer, so nested escapes stay exactly
            // as sent.
            if (value.get_object().get(inner) || inner.raw_json().get(text)) {
                throw CryptoError(QStringLiteral("crypto library result lacks object \"%1\"")
                                      .arg(QLatin1String(isState ? "state" : second)));
            }
        } else if (value.get_string().get(text)) {
            // A plaintext must be a JSON string; get_string returns it unescaped.
            throw CryptoError(QStringLiteral("crypto library result lacks text \"%1\"").arg(QLatin1String(second)));
        }
        (isState ? state : other) = fromUtf8(text);
    }
    // Nothing may follow the object: past its end there is no location left.
    const char *after = nullptr;
    // After the last value the location is out of bounds. A trailing "x" or a second object leaves
    // a location, and the result is refused.
    if (doc.current_location().get(after) != simdjson::OUT_OF_BOUNDS) {
        throw invalid();
    }
    // Both members are required; a result that lacks both fails on "state" first.
    if (!state) {
        throw CryptoError(QStringLiteral("crypto library result lacks object \"state\""));
    }
    if (!other) {
        throw CryptoError(QStringLiteral("crypto library result lacks %1 \"%2\"")
                              .arg(QLatin1String(secondIsText ? "text" : "object"), QLatin1String(second)));
    }
    return {*state, *other};
}

// Every value of the object must be text; all of them are returned.
CryptoMap allTextMembers(const Json &object)
{
    // Every value must be text, and the first non-text member is named in the error.
    CryptoMap map;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().is_string()) {
            throw CryptoError(QStringLiteral("crypto library result has a non-text \"%1\"")
                                  .arg(QString::fromStdString(it.key())));
        }
        // Read by reference and converted from UTF-8 without another std::string copy.
        const std::string &s = it.value().get_ref<const std::string &>();
        map.insert(QString::fromStdString(it.key()), QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())));
    }
    return map;
}

// Only presence is checked; extra members stay in the returned map.
CryptoMap requireMembers(CryptoMap map, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (!map.contains(QLatin1String(name))) {
            throw CryptoError(QStringLiteral("crypto library result lacks \"%1\"").arg(QLatin1String(name)));
        }
    }
    return map;
}

} // namespace

CryptoFFI &CryptoFFI::instance()
{
    // Built on the first call, so the library is looked for once per process and the banner is
    // logged at most once.
    static CryptoFFI _instance(NativeCryptoLibrary::defaultCandidates());
    return _instance;
}

// _available is fixed at construction, and every operation tests it through requireLibrary.
CryptoFFI::CryptoFFI(const QStringList &libraryCandidates)
    : _library(libraryCandidates), _available(_library.isAvailable())
{
    if (!_available) {
        logMissingLibraryBanner();
    }
}

void CryptoFFI::requireLibrary(const char *whatRequiresIt) const
{
    if (!_available) {
        // For example, "Key generation requires FFI"; the CryptoUnsupported type lets callers tell
        // this apart from other CryptoErrors.
        throw CryptoUnsupported(QLatin1String(whatRequiresIt) + QLatin1String(" requires FFI"));
    }
}

CryptoMap CryptoFFI::generateKeypair() const
{
    requireLibrary("Key generation");
    const auto &f = _library.functions();
    const QByteArray result = takeResult(f, f.generateKeypair());
    // The answer must be a JSON object whose members are all text and include public_key and
    // secret_key.
    return requireMembers(allTextMembers(parseObject(result, "key pair")), {"public_key", "secret_key"});
}

CryptoMap CryptoFFI::generateIdentity() const
{
    requireLibrary("Key generation");
    const auto &f = _library.functions();
    const QByteArray result = takeResult(f, f.generateIdentity());
    return requireMembers(allTextMembers(parseObject(result, "identity")),
                          {"x25519_public", "x25519_secret", "ed25519_public", "ed25519_secret"});
}

QString CryptoFFI::sharedSecret(const QString &ownSecret, const QString &peerPublic) const
{
    requireLibrary("Shared secret");
    const auto &f = _library.functions();
    CArg a(ownSecret), b(peerPublic);
    // The secret comes back as plain text; bytes that are not valid UTF-8 raise CryptoError.
    return strictUtf8(takeResult(f, f.sharedSecret(a.get(), b.get())));
}

QString CryptoFFI::encrypt(const QString &sharedSecret, const QString &senderPublicKey,
                           const QString &plaintext) const
{
    requireLibrary("Encryption");
    const auto &f = _library.functions();
    CArg a(sharedSecret), b(senderPublicKey), c(plaintext);
    return strictUtf8(takeResult(f, f.encrypt(a.get(), b.get(), c.get())));
}

QString CryptoFFI::decrypt(const QString &sharedSecret, const QString &envelopeJson) const
{
    requireLibrary("Decryption");
    const auto &f = _library.functions();
    CArg a(sharedSecret), b(envelopeJson);
    return strictUtf8(takeResult(f, f.decrypt(a.get(), b.get())));
}

QString CryptoFFI::sign(const QString &message, const QString &ed25519Secret) const
{
    requireLibrary("Signing");
    const auto &f = _library.functions();
    CArg a(message), b(ed25519Secret);
    return strictUtf8(takeResult(f, f.sign(a.get(), b.get())));
}

bool CryptoFFI::verify(const QString &message, const QString &signature, const QString &ed25519Public) const
{
    requireLibrary("Verification");
    const auto &f = _library.functions();
    CArg a(message), b(signature), c(ed25519Public);
    const QByteArray answer = takeResult(f, f.verify(a.get(), b.get(), c.get()));
    // Only the exact bytes "true" or "false" count; "True" or "true " raises CryptoError.
    if (answer == "true") {
        return true;
    }
    if (answer == "false") {
        return false;
    }
    throw CryptoError(QStringLiteral("crypto library returned an unknown verification answer"));
}

CryptoMap CryptoFFI::x3dhInitiate(const QString &ownSecret, const QString &ownPublic,
                                  const QString &peerIdentityKey, const QString &peerSignedPreKey,
                                  const std::optional<QString> &peerOneTimePreKey) const
{
    requireLibrary("X3DH");
    const auto &f = _library.functions();
    // e passes null when no one-time prekey is given.
    CArg a(ownSecret), b(ownPublic), c(peerIdentityKey), d(peerSignedPreKey), e(peerOneTimePreKey);
    const QByteArray result = takeResult(f, f.x3dhInitiate(a.get(), b.get(), c.get(), d.get(), e.get()));
    return requireMembers(allTextMembers(parseObject(result, "X3DH result")), {"shared_secret", "ephemeral_public"});
}

QString CryptoFFI::x3dhRespond(const QString &ownSecret, const QString &signedPreKeySecret,
                               const std::optional<QString> &oneTimePreKeySecret,
                               const QString &peerIdentityKey, const QString &peerEphemeralKey) const
{
    requireLibrary("X3DH");
    const auto &f = _library.functions();
    CArg a(ownSecret), b(signedPreKeySecret), c(oneTimePreKeySecret), d(peerIdentityKey), e(peerEphemeralKey);
    return strictUtf8(takeResult(f, f.x3dhRespond(a.get(), b.get(), c.get(), d.get(), e.get())));
}

QString CryptoFFI::ratchetInit(const QString &sharedSecret, bool isInitiator) const
{
    requireLibrary("Ratchet");
    const auto &f = _library.functions();
    CArg a(sharedSecret);
    // The flag crosses the boundary as 1 or 0.
    return strictUtf8(takeResult(f, f.ratchetInit(a.get(), isInitiator ? 1 : 0)));
}

QString CryptoFFI::ratchetDhStep(const QString &state, const QString &peerRatchetKey) const
{
    requireLibrary("Ratchet");
    const auto &f = _library.functions();
    CArg a(state), b(peerRatchetKey);
    // The raw answer is held here rather than passed to takeResult, so it can first be compared
    // with the input.
    char *raw = f.ratchetDhStep(a.get(), b.get(), 0);
    // The library hands the state back as it came: keep the caller's text rather than copy and decode it.
    if (raw != nullptr && std::strcmp(raw, a.get()) == 0) {
        std::memset(raw, 0, std::strlen(raw));
        f.freeString(raw);
        return state;
    }
    return strictUtf8(takeResult(f, raw));
}

CryptoMap CryptoFFI::ratchetEncrypt(const QString &state, const QString &plaintext) const
{
    requireLibrary("Ratchet");
    const auto &f = _library.functions();
    // c is given but empty, so the library gets "" rather than null.
    CArg a(state), b(plaintext), c{QString()};
    // The raw answer goes straight to splitRatchetResult, which wipes and frees it.
    RatchetResult result = splitRatchetResult(f, f.ratchetEncrypt(a.get(), b.get(), c.get()), "message", false);
    CryptoMap map;
    map.insert(QStringLiteral("state"), std::move(result.state));
    map.insert(QStringLiteral("message"), std::move(result.second));
    return map;
}

CryptoMap CryptoFFI::ratchetDecrypt(const QString &state, const QString &messageJson) const
{
    requireLibrary("Ratchet");
    const auto &f = _library.functions();
    CArg a(state), b(messageJson);
    RatchetResult result = splitRatchetResult(f, f.ratchetDecrypt(a.get(), b.get()), "plaintext", true);
    CryptoMap map;
    map.insert(QStringLiteral("state"), std::move(result.state));
    map.insert(QStringLiteral("plaintext"), std::move(result.second));
    return map;
}

QStringList CryptoFFI::deriveMnemonic(const QString &x25519Secret, const QString &ed25519Secret) const
{
    requireLibrary("Mnemonic derivation");
    const auto &f = _library.functions();
    CArg a(x25519Secret), b(ed25519Secret);
    const Json result = parseObject(takeResult(f, f.deriveMnemonic(a.get(), b.get())), "mnemonic");
    // The words must be a JSON array of strings under "words", and their order is kept.
    const auto it = result.find("words");
    if (it == result.end() || !it->is_array()) {
        throw CryptoError(QStringLiteral("crypto library result lacks the word list"));
    }
    QStringList words;
    for (const auto &word : *it) {
        if (!word.is_string()) {
            throw CryptoError(QStringLiteral("crypto library word list holds a non-text"));
        }
        words << QString::fromStdString(word.get<std::string>());
    }
    return words;
}

CryptoMap CryptoFFI::recoverFromMnemonic(const QStringList &words, const QString &password) const
{
    requireLibrary("Mnemonic recovery");
    const auto &f = _library.functions();
    // The words cross as one JSON text, {"words":[…]}, and CArg wipes its own copy after the call.
    Json request = {{"words", Json::array()}};
    for (const QString &word : words) {
        request["words"].push_back(word.toStdString());
    }
    CArg a(QString::fromStdString(request.dump())), b(password);
    const QByteArray result = takeResult(f, f.recoverFromMnemonic(a.get(), b.get()));
    // Both recovered secrets must be present as text members.
    return requireMembers(allTextMembers(parseObject(result, "recovered keys")), {"x25519_secret", "ed25519_secret"});
}

CryptoMap CryptoFFI::derivePublicKeys(const QString &x25519Secret, const QString &ed25519Secret) const
{
    requireLibrary("Public key derivation");
    const auto &f = _library.functions();
    CArg a(x25519Secret), b(ed25519Secret);
    const QByteArray result = takeResult(f, f.derivePublicKeys(a.get(), b.get()));
    return requireMembers(allTextMembers(parseObject(result, "public keys")), {"x25519_public", "ed25519_public"});
}

} // namespace corvane
