/*
 * Supplies the key table that the i18n tests compare against, along with a listing helper and a
 * printer for QString. STest compares S's properties, in declaration order, with the shown keys.
 * TextCatalogueTest builds each language's expected key set from allKeys. Adding, removing or
 * reordering an entry here therefore changes what both tests demand.
 */
#pragma once

// The catalogue's keys as the user interface relies on them: every key in
// catalogue order, and whether a screen shows it.

#include <QString>
#include <QStringList>

#include <ostream>
#include <vector>

// gtest looks for a PrintTo overload matching a value's type when it prints a failed assertion.
// This one shows a QString as quoted UTF-8 text instead of as raw bytes.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace corvane::test {

// One row of the table. key points at a string literal, so a row owns no memory.
struct CatalogueKey {
    const char *key;
    bool shown; // shown keys have a named accessor on S
};

// Built once, on the first call, as a function-local static and returned by reference, so every
// caller sees the same ordered vector.
inline const std::vector<CatalogueKey> &catalogueKeys()
{
    // The order is significant: allKeys keeps it, and STest compares its accessor list with
    // allKeys(true) as an ordered list.
    static const std::vector<CatalogueKey> keys{
        {"appName", true},
        {"tagline", true},
        {"displayName", true},
        {"createAccount", true},
        {"enterNameToStart", true},
        {"generatingIdentity", true},
        {"generatingPreKey", true},
        {"initializingAccount", true},
        {"uploadingKeys", true},
        {"connectingRelay", true},
        {"registeringIdentity", true},
        {"done", true},
        {"e2eEncryption", false},
        {"serverNoMessages", false},
        {"noPhoneNumber", false},
        {"rustCrypto", false},
        {"p2pRelay", false},
        {"accountRecoveryImpossible", false},
        {"chats", false},
        {"noChats", true},
        {"noChatsHint", true},
        {"searchHint", true},
        {"newChat", true},
        {"newGroup", true},
        {"invite", true},
        {"contactName", true},
        {"pasteContactPublicKey", true},
        {"create", true},
        {"deleteChat", true},
        {"confirmDeleteChat", true},
        {"e2eProtected", true},
        {"noMessages", true},
        {"messageHint", true},
        {"message", false},
        {"verification", true},
        {"call", true},
        {"videoCall", true},
        {"unverified", true},
        {"noPeerKeyForVerification", true},
        {"noOwnKeyForVerification", true},
        {"settings", true},
        {"security", true},
        {"publicKey", true},
        {"autoDelete", false},
        {"autoDeleteMessages", true},
        {"notGenerated", true},
        {"notRegistered", true},
        {"e2eActive", true},
        {"relayStatus", true},
        {"offline", true},
        {"backupSubtitle", true},
        {"autoDelete5m", true},
        {"autoDelete1h", true},
        {"autoDelete24h", true},
        {"autoDelete7d", true},
        {"privacy", true},
        {"torMode", true},
        {"torSubtitle", true},
        {"p2pMode", true},
        {"p2pSubtitle", true},
        {"chat", true},
        {"notifications", true},
        {"language", true},
        {"sendMode", true},
        {"sendModeEnter", true},
        {"sendModeCtrlEnter", true},
        {"sendModeEnterDesc", true},
        {"sendModeCtrlEnterDesc", true},
        {"hintEnterToSend", false},
        {"hintCtrlToSend", false},
        {"about", true},
        {"version", true},
        {"threatModel", true},
        {"threatModelSubtitle", true},
        {"logout", true},
        {"resetAccount", true},
        {"resetAccountSubtitle", true},
        {"resetConfirm", true},
        {"cancel", true},
        {"reset", true},
        {"keyCopied", true},
        {"shareKey", true},
        {"share", true},
        {"compareKeys", true},
        {"close", true},
        {"copy", true},
        {"save", true},
        {"user", true},
        {"yes", true},
        {"recoveredUser", true},
        {"verifiedContact", true},
        {"keyChangedWarning", true},
        {"keyChanged", true},
        {"blockedContact", true},
        {"threatModelServer", true},
        {"threatModelMitm", true},
        {"threatModelMetadata", true},
        {"threatModelQuantum", true},
        {"threatImpactLow", true},
        {"threatImpactMedium", true},
        {"threatImpactHigh", true},
        {"autoDeleteTitle", true},
        {"enableAutoDelete", true},
        {"timer", true},
        {"disabled", true},
        {"notificationSound", true},
        {"vibration", true},
        {"messagePreview", true},
        {"threatModelTitle", false},
        {"serverCompromise", false},
        {"mitmAttack", false},
        {"serverCompromiseDesc", true},
        {"mitmAttackDesc", true},
        {"metadataAnalysis", false},
        {"metadataAnalysisDesc", true},
        {"quantumComputer", false},
        {"quantumComputerDesc", true},
        {"low", false},
        {"medium", false},
        {"high", false},
        {"backup", true},
        {"recoveryPhrase", false},
        {"backupWarning", true},
        {"backupWarningText", true},
        {"yourRecoveryPhrase", true},
        {"markSaved", true},
        {"confirmBackup", true},
        {"confirmBackupText", true},
        {"no", true},
        {"yesSaved", true},
        {"backupConfirmed", true},
        {"recoverAccount", true},
        {"recoverHint", true},
        {"recoverFromPhrase", true},
        {"wordsPlaceholder", true},
        {"passwordOptional", true},
        {"recover", true},
        {"recoveryError", true},
        {"copiedToClipboard", true},
        {"keyNotVerified", true},
        {"emojiFingerprint", true},
        {"numericFingerprint", true},
        {"qrFingerprint", true},
        {"compareWithPeer", true},
        {"confirmMatch", true},
        {"groupsOfDigits", true},
        {"sendHint", false},
        {"newlineHint", false},
        {"typing", true},
        {"addContact", true},
        {"updateAvailable", true},
        {"updateButton", true},
        {"updateDownloading", false},
        {"updateExtracting", false},
        {"updateReady", false},
        {"updateError", true},
        {"retry", true},
        {"historyDamaged", true},
        {"messageNotDecrypted", true},
        {"protectionDoubleRatchet", true},
        {"protectionLegacy", true},
        {"protectionNone", true},
        {"accountCreationFailed", false},
        {"back", false},
        {"send", false},
        {"moreOptions", false},
        {"online", false},
    };
    return keys;
}

// Converts each key from Latin-1 into a QString, keeping the table's order.
inline QStringList allKeys(bool shownOnly = false)
{
    QStringList keys;
    for (const CatalogueKey &entry : catalogueKeys()) {
        // With shownOnly false every row passes; with true only shown rows do. For example,
        // "appName" appears in both lists while "e2eEncryption" appears only in the full list.
        if (entry.shown || !shownOnly) {
            keys.append(QString::fromLatin1(entry.key));
        }
    }
    return keys;
}

} // namespace corvane::test
