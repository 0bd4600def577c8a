/*
 * Converts the stored one-time pre-key list to and from JSON array text. Using ordered_json keeps
 * public_key before secret_key in each written object. Decoding accepts both entry shapes within
 * one array, but encoding writes only objects, so a read followed by a write converts older text.
 */
#include "stores/chat/OneTimePreKeys.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace corvane {

using Json = nlohmann::ordered_json;

QList<OneTimePreKey> decodeOneTimePreKeys(const QString &stored,
                                          const std::function<QString(const QString &secret)> &publicOf)
{
    // Text that is not JSON makes parse throw. An empty array gives an empty list.
    const Json array = Json::parse(stored.toStdString());
    if (!array.is_array()) {
        throw std::runtime_error("stored one-time pre-key secrets are not a JSON array");
    }
    QList<OneTimePreKey> keys;
    for (const Json &entry : array) {
        if (entry.is_string()) {
            const QString secret = QString::fromStdString(entry.get<std::string>());
            // A plain string is a secret alone; its public half comes from `publicOf`.
            keys.append({publicOf(secret), secret});
            continue;
        }
        const auto publicKey = entry.is_object() ? entry.find("public_key") : entry.end();
        const auto secretKey = entry.is_object() ? entry.find("secret_key") : entry.end();
        // Any other shape throws for the whole list rather than skipping the entry: an object
        // missing a member, a member that is not a string, or a number or null entry.
        if (!entry.is_object() || publicKey == entry.end() || !publicKey->is_string() ||
            secretKey == entry.end() || !secretKey->is_string()) {
            throw std::runtime_error("a stored one-time pre-key is malformed");
        }
        keys.append({QString::fromStdString(publicKey->get<std::string>()),
                     QString::fromStdString(secretKey->get<std::string>())});
    }
    return keys;
}

QString encodeOneTimePreKeys(const QList<OneTimePreKey> &keys)
{
    Json array = Json::array();
    for (const OneTimePreKey &key : keys) {
        Json entry = Json::object();
        entry["public_key"] = key.publicKey.toStdString();
        entry["secret_key"] = key.secretKey.toStdString();
        array.push_back(std::move(entry));
    }
    return QString::fromStdString(array.dump());
}

} // namespace corvane
