#pragma once

#include <QString>

namespace corvane {

class PreferencesStore;

// What this profile last found on a relay: its identity bound there and its
// pre-key bundle in order. While that holds for the same relay and keys, a
// start does not ask again (each asking is a signed request); a contact using
// a one-time pre-key, a refusal of this user, or an hour passing is a change,
// after which the next start asks again.
class RelayReadiness {
public:
    explicit RelayReadiness(PreferencesStore &prefs) : m_prefs(prefs) {}

    // The relay and the identity's keys, as one text.
    static QString subject(const QString &relay, const QString &x25519PublicKey, const QString &ed25519PublicKey);

    bool isKnown(const QString &subject) const;
    void remember(const QString &subject);
    void forget();

private:
    PreferencesStore &m_prefs;
};

} // namespace corvane
