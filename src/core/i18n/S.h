/*
 * Gives bindings one object per language whose text properties all read through t(), and t() asks
 * the shared TextCatalogue via lookup(). Every text property names languageCodeChanged as its
 * notify signal, so one setLanguageCode() call makes every bound text re-read in the new language.
 * The accessors take no arguments; texts with %1 or %2 come back unfilled, and the caller
 * substitutes the values.
 */
#pragma once

#include <QObject>
#include <QString>

namespace corvane {

// Looks up the user interface's texts in the built-in catalogue for one
// language. A text the language lacks comes from Russian; a key that no
// language holds comes back unchanged, so a lookup never fails.
//
// An S owns nothing and caches nothing: it is a pure function of its
// language code, cheap to make for each request. For bindings it also
// offers every shown text as a read-only property that changes with
// languageCode.
class S : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString languageCode READ languageCode WRITE setLanguageCode NOTIFY languageCodeChanged)
    Q_PROPERTY(QString appName READ appName NOTIFY languageCodeChanged)
    Q_PROPERTY(QString tagline READ tagline NOTIFY languageCodeChanged)
    Q_PROPERTY(QString displayName READ displayName NOTIFY languageCodeChanged)
    Q_PROPERTY(QString createAccount READ createAccount NOTIFY languageCodeChanged)
    Q_PROPERTY(QString enterNameToStart READ enterNameToStart NOTIFY languageCodeChanged)
    Q_PROPERTY(QString generatingIdentity READ generatingIdentity NOTIFY languageCodeChanged)
    Q_PROPERTY(QString generatingPreKey READ generatingPreKey NOTIFY languageCodeChanged)
    Q_PROPERTY(QString initializingAccount READ initializingAccount NOTIFY languageCodeChanged)
    Q_PROPERTY(QString uploadingKeys READ uploadingKeys NOTIFY languageCodeChanged)
    Q_PROPERTY(QString connectingRelay READ connectingRelay NOTIFY languageCodeChanged)
    Q_PROPERTY(QString registeringIdentity READ registeringIdentity NOTIFY languageCodeChanged)
    Q_PROPERTY(QString done READ done NOTIFY languageCodeChanged)
    Q_PROPERTY(QString noChats READ noChats NOTIFY languageCodeChanged)
    Q_PROPERTY(QString noChatsHint READ noChatsHint NOTIFY languageCodeChanged)
    Q_PROPERTY(QString searchHint READ searchHint NOTIFY languageCodeChanged)
    Q_PROPERTY(QString newChat READ newChat NOTIFY languageCodeChanged)
    Q_PROPERTY(QString newGroup READ newGroup NOTIFY languageCodeChanged)
    Q_PROPERTY(QString invite READ invite NOTIFY languageCodeChanged)
    Q_PROPERTY(QString contactName READ contactName NOTIFY languageCodeChanged)
    Q_PROPERTY(QString pasteContactPublicKey READ pasteContactPublicKey NOTIFY languageCodeChanged)
    Q_PROPERTY(QString create READ create NOTIFY languageCodeChanged)
    Q_PROPERTY(QString deleteChat READ deleteChat NOTIFY languageCodeChanged)
    Q_PROPERTY(QString confirmDeleteChat READ confirmDeleteChat NOTIFY languageCodeChanged)
    Q_PROPERTY(QString e2eProtected READ e2eProtected NOTIFY languageCodeChanged)
    Q_PROPERTY(QString noMessages READ noMessages NOTIFY languageCodeChanged)
    Q_PROPERTY(QString messageHint READ messageHint NOTIFY languageCodeChanged)
    Q_PROPERTY(QString verification READ verification NOTIFY languageCodeChanged)
    Q_PROPERTY(QString call READ call NOTIFY languageCodeChanged)
    Q_PROPERTY(QString videoCall READ videoCall NOTIFY languageCodeChanged)
    Q_PROPERTY(QString unverified READ unverified NOTIFY languageCodeChanged)
    Q_PROPERTY(QString noPeerKeyForVerification READ noPeerKeyForVerification NOTIFY languageCodeChanged)
    Q_PROPERTY(QString noOwnKeyForVerification READ noOwnKeyForVerification NOTIFY languageCodeChanged)
    Q_PROPERTY(QString settings READ settings NOTIFY languageCodeChanged)
    Q_PROPERTY(QString security READ security NOTIFY languageCodeChanged)
    Q_PROPERTY(QString publicKey READ publicKey NOTIFY languageCodeChanged)
    Q_PROPERTY(QString autoDeleteMessages READ autoDeleteMessages NOTIFY languageCodeChanged)
    Q_PROPERTY(QString notGenerated READ notGenerated NOTIFY languageCodeChanged)
    Q_PROPERTY(QString notRegistered READ notRegistered NOTIFY languageCodeChanged)
    Q_PROPERTY(QString e2eActive READ e2eActive NOTIFY languageCodeChanged)
    Q_PROPERTY(QString relayStatus READ relayStatus NOTIFY languageCodeChanged)
    Q_PROPERTY(QString offline READ offline NOTIFY languageCodeChanged)
    Q_PROPERTY(QString backupSubtitle READ backupSubtitle NOTIFY languageCodeChanged)
    Q_PROPERTY(QString autoDelete5m READ autoDelete5m NOTIFY languageCodeChanged)
    Q_PROPERTY(QString autoDelete1h READ autoDelete1h NOTIFY languageCodeChanged)
    Q_PROPERTY(QString autoDelete24h READ autoDelete24h NOTIFY languageCodeChanged)
    Q_PROPERTY(QString autoDelete7d READ autoDelete7d NOTIFY languageCodeChanged)
    Q_PROPERTY(QString privacy READ privacy NOTIFY languageCodeChanged)
    Q_PROPERTY(QString torMode READ torMode NOTIFY languageCodeChanged)
    Q_PROPERTY(QString torSubtitle READ torSubtitle NOTIFY languageCodeChanged)
    Q_PROPERTY(QString p2pMode READ p2pMode NOTIFY languageCodeChanged)
    Q_PROPERTY(QString p2pSubtitle READ p2pSubtitle NOTIFY languageCodeChanged)
    Q_PROPERTY(QString chat READ chat NOTIFY languageCodeChanged)
    Q_PROPERTY(QString notifications READ notifications NOTIFY languageCodeChanged)
    Q_PROPERTY(QString language READ language NOTIFY languageCodeChanged)
    Q_PROPERTY(QString sendMode READ sendMode NOTIFY languageCodeChanged)
    Q_PROPERTY(QString sendModeEnter READ sendModeEnter NOTIFY languageCodeChanged)
    Q_PROPERTY(QString sendModeCtrlEnter READ sendModeCtrlEnter NOTIFY languageCodeChanged)
    Q_PROPERTY(QString sendModeEnterDesc READ sendModeEnterDesc NOTIFY languageCodeChanged)
    Q_PROPERTY(QString sendModeCtrlEnterDesc READ sendModeCtrlEnterDesc NOTIFY languageCodeChanged)
    Q_PROPERTY(QString about READ about NOTIFY languageCodeChanged)
    Q_PROPERTY(QString version READ version NOTIFY languageCodeChanged)
    Q_PROPERTY(QString threatModel READ threatModel NOTIFY languageCodeChanged)
    Q_PROPERTY(QString threatModelSubtitle READ threatModelSubtitle NOTIFY languageCodeChanged)
    Q_PROPERTY(QString logout READ logout NOTIFY languageCodeChanged)
    Q_PROPERTY(QString resetAccount READ resetAccount NOTIFY languageCodeChanged)
    Q_PROPERTY(QString resetAccountSubtitle READ resetAccountSubtitle NOTIFY languageCodeChanged)
    Q_PROPERTY(QString resetConfirm READ resetConfirm NOTIFY languageCodeChanged)
    Q_PROPERTY(QString cancel READ cancel NOTIFY languageCodeChanged)
    Q_PROPERTY(QString reset READ reset NOTIFY languageCodeChanged)
    Q_PROPERTY(QString keyCopied READ keyCopied NOTIFY languageCodeChanged)
    Q_PROPERTY(QString shareKey READ shareKey NOTIFY languageCodeChanged)
    Q_PROPERTY(QString share READ share NOTIFY languageCodeChanged)
    Q_PROPERTY(QString compareKeys READ compareKeys NOTIFY languageCodeChanged)
    Q_PROPERTY(QString close READ close NOTIFY languageCodeChanged)
    Q_PROPERTY(QString copy READ copy NOTIFY languageCodeChanged)
    Q_PROPERTY(QString save READ save NOTIFY languageCodeChanged)
    Q_PROPERTY(QString user READ user NOTIFY languageCodeChanged)
    Q_PROPERTY(QString yes READ yes NOTIFY languageCodeChanged)
    Q_PROPERTY(QString recoveredUser READ recoveredUser NOTIFY languageCodeChanged)
    Q_PROPERTY(QString verifiedContact READ verifiedContact NOTIFY languageCodeChanged)
    Q_PROPERTY(QString keyChangedWarning READ keyChangedWarning NOTIFY languageCodeChanged)
    Q_PROPERTY(QString keyChanged READ keyChanged NOTIFY languageCodeChanged)
    Q_PROPERTY(QString blockedContact READ blockedContact NOTIFY languageCodeChanged)
    Q_PROPERTY(QString threatModelServer READ threatModelServer NOTIFY languageCodeChanged)
    Q_PROPERTY(QString threatModelMitm READ threatModelMitm NOTIFY languageCodeChanged)
    Q_PROPERTY(QString threatModelMetadata READ threatModelMetadata NOTIFY languageCodeChanged)
    Q_PROPERTY(QString threatModelQuantum READ threatModelQuantum NOTIFY languageCodeChanged)
    Q_PROPERTY(QString threatImpactLow READ threatImpactLow NOTIFY languageCodeChanged)
    Q_PROPERTY(QString threatImpactMedium READ threatImpactMedium NOTIFY languageCodeChanged)
    Q_PROPERTY(QString threatImpactHigh READ threatImpactHigh NOTIFY languageCodeChanged)
    Q_PROPERTY(QString autoDeleteTitle READ autoDeleteTitle NOTIFY languageCodeChanged)
    Q_PROPERTY(QString enableAutoDelete READ enableAutoDelete NOTIFY languageCodeChanged)
    Q_PROPERTY(QString timer READ timer NOTIFY languageCodeChanged)
    Q_PROPERTY(QString disabled READ disabled NOTIFY languageCodeChanged)
    Q_PROPERTY(QString notificationSound READ notificationSound NOTIFY languageCodeChanged)
    Q_PROPERTY(QString vibration READ vibration NOTIFY languageCodeChanged)
    Q_PROPERTY(QString messagePreview READ messagePreview NOTIFY languageCodeChanged)
    Q_PROPERTY(QString serverCompromiseDesc READ serverCompromiseDesc NOTIFY languageCodeChanged)
    Q_PROPERTY(QString mitmAttackDesc READ mitmAttackDesc NOTIFY languageCodeChanged)
    Q_PROPERTY(QString metadataAnalysisDesc READ metadataAnalysisDesc NOTIFY languageCodeChanged)
    Q_PROPERTY(QString quantumComputerDesc READ quantumComputerDesc NOTIFY languageCodeChanged)
    Q_PROPERTY(QString backup READ backup NOTIFY languageCodeChanged)
    Q_PROPERTY(QString backupWarning READ backupWarning NOTIFY languageCodeChanged)
    Q_PROPERTY(QString backupWarningText READ backupWarningText NOTIFY languageCodeChanged)
    Q_PROPERTY(QString yourRecoveryPhrase READ yourRecoveryPhrase NOTIFY languageCodeChanged)
    Q_PROPERTY(QString markSaved READ markSaved NOTIFY languageCodeChanged)
    Q_PROPERTY(QString confirmBackup READ confirmBackup NOTIFY languageCodeChanged)
    Q_PROPERTY(QString confirmBackupText READ confirmBackupText NOTIFY languageCodeChanged)
    Q_PROPERTY(QString no READ no NOTIFY languageCodeChanged)
    Q_PROPERTY(QString yesSaved READ yesSaved NOTIFY languageCodeChanged)
    Q_PROPERTY(QString backupConfirmed READ backupConfirmed NOTIFY languageCodeChanged)
    Q_PROPERTY(QString recoverAccount READ recoverAccount NOTIFY languageCodeChanged)
    Q_PROPERTY(QString recoverHint READ recoverHint NOTIFY languageCodeChanged)
    Q_PROPERTY(QString recoverFromPhrase READ recoverFromPhrase NOTIFY languageCodeChanged)
    Q_PROPERTY(QString wordsPlaceholder READ wordsPlaceholder NOTIFY languageCodeChanged)
    Q_PROPERTY(QString passwordOptional READ passwordOptional NOTIFY languageCodeChanged)
    Q_PROPERTY(QString recover READ recover NOTIFY languageCodeChanged)
    Q_PROPERTY(QString recoveryError READ recoveryError NOTIFY languageCodeChanged)
    Q_PROPERTY(QString copiedToClipboard READ copiedToClipboard NOTIFY languageCodeChanged)
    Q_PROPERTY(QString keyNotVerified READ keyNotVerified NOTIFY languageCodeChanged)
    Q_PROPERTY(QString emojiFingerprint READ emojiFingerprint NOTIFY languageCodeChanged)
    Q_PROPERTY(QString numericFingerprint READ numericFingerprint NOTIFY languageCodeChanged)
    Q_PROPERTY(QString qrFingerprint READ qrFingerprint NOTIFY languageCodeChanged)
    Q_PROPERTY(QString compareWithPeer READ compareWithPeer NOTIFY languageCodeChanged)
    Q_PROPERTY(QString confirmMatch READ confirmMatch NOTIFY languageCodeChanged)
    Q_PROPERTY(QString groupsOfDigits READ groupsOfDigits NOTIFY languageCodeChanged)
    Q_PROPERTY(QString typing READ typing NOTIFY languageCodeChanged)
    Q_PROPERTY(QString addContact READ addContact NOTIFY languageCodeChanged)
    Q_PROPERTY(QString updateAvailable READ updateAvailable NOTIFY languageCodeChanged)
    Q_PROPERTY(QString updateButton READ updateButton NOTIFY languageCodeChanged)
    Q_PROPERTY(QString updateError READ updateError NOTIFY languageCodeChanged)
    Q_PROPERTY(QString retry READ retry NOTIFY languageCodeChanged)
    Q_PROPERTY(QString historyDamaged READ historyDamaged NOTIFY languageCodeChanged)
    Q_PROPERTY(QString updateFromSystem READ updateFromSystem NOTIFY languageCodeChanged)
    Q_PROPERTY(QString alreadyHaveAccount READ alreadyHaveAccount NOTIFY languageCodeChanged)
    Q_PROPERTY(QString phraseUnavailable READ phraseUnavailable NOTIFY languageCodeChanged)
    Q_PROPERTY(QString recoveryWordCount READ recoveryWordCount NOTIFY languageCodeChanged)
    Q_PROPERTY(QString recoveryUnknownWord READ recoveryUnknownWord NOTIFY languageCodeChanged)
    Q_PROPERTY(QString recoveryChecksum READ recoveryChecksum NOTIFY languageCodeChanged)
    Q_PROPERTY(QString recoveryOtherAccount READ recoveryOtherAccount NOTIFY languageCodeChanged)
    Q_PROPERTY(QString replaceAccount READ replaceAccount NOTIFY languageCodeChanged)
    Q_PROPERTY(QString showWords READ showWords NOTIFY languageCodeChanged)
    Q_PROPERTY(QString hideWords READ hideWords NOTIFY languageCodeChanged)
    Q_PROPERTY(QString changeAvatar READ changeAvatar NOTIFY languageCodeChanged)
    Q_PROPERTY(QString avatarNotPicture READ avatarNotPicture NOTIFY languageCodeChanged)
    Q_PROPERTY(QString messageNotDecrypted READ messageNotDecrypted NOTIFY languageCodeChanged)
    Q_PROPERTY(QString encryptedMessagePreview READ encryptedMessagePreview NOTIFY languageCodeChanged)
    Q_PROPERTY(QString protectionDoubleRatchet READ protectionDoubleRatchet NOTIFY languageCodeChanged)
    Q_PROPERTY(QString protectionLegacy READ protectionLegacy NOTIFY languageCodeChanged)
    Q_PROPERTY(QString protectionNone READ protectionNone NOTIFY languageCodeChanged)
    Q_PROPERTY(QString inDevelopment READ inDevelopment NOTIFY languageCodeChanged)
    Q_PROPERTY(QString acceptNewKey READ acceptNewKey NOTIFY languageCodeChanged)
    Q_PROPERTY(QString rejectNewKey READ rejectNewKey NOTIFY languageCodeChanged)
    Q_PROPERTY(QString newKeyAccepted READ newKeyAccepted NOTIFY languageCodeChanged)
    Q_PROPERTY(QString newKeyRejected READ newKeyRejected NOTIFY languageCodeChanged)
    Q_PROPERTY(QString newKeyFingerprintHint READ newKeyFingerprintHint NOTIFY languageCodeChanged)
    Q_PROPERTY(QString vibrationDesktopNote READ vibrationDesktopNote NOTIFY languageCodeChanged)

public:
    // The default "ru" matches the fallback language. With no parent, the caller owns the object;
    // LocalizationsDelegate hands it out inside a shared_ptr.
    explicit S(QString languageCode = QStringLiteral("ru"), QObject *parent = nullptr);

    QString languageCode() const { return m_languageCode; }
    // The code is not checked against the supported languages. An unknown code makes every text
    // fall through to Russian.
    void setLanguageCode(const QString &languageCode);

    // The text of `key` in this language, else in Russian, else `key` itself.
    Q_INVOKABLE QString t(const QString &key) const;

    // The same lookup without an object.
    static QString lookup(const QString &languageCode, const QString &key);

    // One accessor per shown text, named after its key; the other keys are reached through t().
    QString appName() const { return t(QStringLiteral("appName")); }
    // The key literal must match the catalogue key exactly. A misspelt key is not an error; it
    // simply shows the key itself on screen.
    QString tagline() const { return t(QStringLiteral("tagline")); }
    // Each accessor's name must equal the READ name in its Q_PROPERTY, because moc generates calls
    // by that name.
    QString displayName() const { return t(QStringLiteral("displayName")); }
    // Nothing is cached: every read repeats the lookup, which is at most two hash finds.
    QString createAccount() const { return t(QStringLiteral("createAccount")); }
    QString enterNameToStart() const { return t(QStringLiteral("enterNameToStart")); }
    QString generatingIdentity() const { return t(QStringLiteral("generatingIdentity")); }
    QString generatingPreKey() const { return t(QStringLiteral("generatingPreKey")); }
    QString initializingAccount() const { return t(QStringLiteral("initializingAccount")); }
    QString uploadingKeys() const { return t(QStringLiteral("uploadingKeys")); }
    QString connectingRelay() const { return t(QStringLiteral("connectingRelay")); }
    QString registeringIdentity() const { return t(QStringLiteral("registeringIdentity")); }
    QString done() const { return t(QStringLiteral("done")); }
    QString noChats() const { return t(QStringLiteral("noChats")); }
    QString noChatsHint() const { return t(QStringLiteral("noChatsHint")); }
    QString searchHint() const { return t(QStringLiteral("searchHint")); }
    QString newChat() const { return t(QStringLiteral("newChat")); }
    QString newGroup() const { return t(QStringLiteral("newGroup")); }
    QString invite() const { return t(QStringLiteral("invite")); }
    QString contactName() const { return t(QStringLiteral("contactName")); }
    QString pasteContactPublicKey() const { return t(QStringLiteral("pasteContactPublicKey")); }
    QString create() const { return t(QStringLiteral("create")); }
    QString deleteChat() const { return t(QStringLiteral("deleteChat")); }
    QString confirmDeleteChat() const { return t(QStringLiteral("confirmDeleteChat")); }
    QString e2eProtected() const { return t(QStringLiteral("e2eProtected")); }
    QString noMessages() const { return t(QStringLiteral("noMessages")); }
    QString messageHint() const { return t(QStringLiteral("messageHint")); }
    QString verification() const { return t(QStringLiteral("verification")); }
    QString call() const { return t(QStringLiteral("call")); }
    QString videoCall() const { return t(QStringLiteral("videoCall")); }
    QString unverified() const { return t(QStringLiteral("unverified")); }
    QString noPeerKeyForVerification() const { return t(QStringLiteral("noPeerKeyForVerification")); }
    QString noOwnKeyForVerification() const { return t(QStringLiteral("noOwnKeyForVerification")); }
    QString settings() const { return t(QStringLiteral("settings")); }
    QString security() const { return t(QStringLiteral("security")); }
    QString publicKey() const { return t(QStringLiteral("publicKey")); }
    QString autoDeleteMessages() const { return t(QStringLiteral("autoDeleteMessages")); }
    QString notGenerated() const { return t(QStringLiteral("notGenerated")); }
    QString notRegistered() const { return t(QStringLiteral("notRegistered")); }
    QString e2eActive() const { return t(QStringLiteral("e2eActive")); }
    QString relayStatus() const { return t(QStringLiteral("relayStatus")); }
    QString offline() const { return t(QStringLiteral("offline")); }
    QString backupSubtitle() const { return t(QStringLiteral("backupSubtitle")); }
    QString autoDelete5m() const { return t(QStringLiteral("autoDelete5m")); }
    QString autoDelete1h() const { return t(QStringLiteral("autoDelete1h")); }
    QString autoDelete24h() const { return t(QStringLiteral("autoDelete24h")); }
    QString autoDelete7d() const { return t(QStringLiteral("autoDelete7d")); }
    QString privacy() const { return t(QStringLiteral("privacy")); }
    QString torMode() const { return t(QStringLiteral("torMode")); }
    QString torSubtitle() const { return t(QStringLiteral("torSubtitle")); }
    QString p2pMode() const { return t(QStringLiteral("p2pMode")); }
    QString p2pSubtitle() const { return t(QStringLiteral("p2pSubtitle")); }
    QString chat() const { return t(QStringLiteral("chat")); }
    QString notifications() const { return t(QStringLiteral("notifications")); }
    // Returns the text stored under the key "language", not the current code, which is
    // languageCode().
    QString language() const { return t(QStringLiteral("language")); }
    QString sendMode() const { return t(QStringLiteral("sendMode")); }
    QString sendModeEnter() const { return t(QStringLiteral("sendModeEnter")); }
    QString sendModeCtrlEnter() const { return t(QStringLiteral("sendModeCtrlEnter")); }
    QString sendModeEnterDesc() const { return t(QStringLiteral("sendModeEnterDesc")); }
    QString sendModeCtrlEnterDesc() const { return t(QStringLiteral("sendModeCtrlEnterDesc")); }
    QString about() const { return t(QStringLiteral("about")); }
    // Returns the catalogue text under the key "version"; no number is computed here.
    QString version() const { return t(QStringLiteral("version")); }
    QString threatModel() const { return t(QStringLiteral("threatModel")); }
    QString threatModelSubtitle() const { return t(QStringLiteral("threatModelSubtitle")); }
    QString logout() const { return t(QStringLiteral("logout")); }
    QString resetAccount() const { return t(QStringLiteral("resetAccount")); }
    QString resetAccountSubtitle() const { return t(QStringLiteral("resetAccountSubtitle")); }
    QString resetConfirm() const { return t(QStringLiteral("resetConfirm")); }
    QString cancel() const { return t(QStringLiteral("cancel")); }
    // Only returns a text; nothing is reset.
    QString reset() const { return t(QStringLiteral("reset")); }
    QString keyCopied() const { return t(QStringLiteral("keyCopied")); }
    QString shareKey() const { return t(QStringLiteral("shareKey")); }
    QString share() const { return t(QStringLiteral("share")); }
    QString compareKeys() const { return t(QStringLiteral("compareKeys")); }
    QString close() const { return t(QStringLiteral("close")); }
    QString copy() const { return t(QStringLiteral("copy")); }
    QString save() const { return t(QStringLiteral("save")); }
    QString user() const { return t(QStringLiteral("user")); }
    QString yes() const { return t(QStringLiteral("yes")); }
    QString recoveredUser() const { return t(QStringLiteral("recoveredUser")); }
    QString verifiedContact() const { return t(QStringLiteral("verifiedContact")); }
    QString keyChangedWarning() const { return t(QStringLiteral("keyChangedWarning")); }
    QString keyChanged() const { return t(QStringLiteral("keyChanged")); }
    QString blockedContact() const { return t(QStringLiteral("blockedContact")); }
    QString threatModelServer() const { return t(QStringLiteral("threatModelServer")); }
    QString threatModelMitm() const { return t(QStringLiteral("threatModelMitm")); }
    QString threatModelMetadata() const { return t(QStringLiteral("threatModelMetadata")); }
    QString threatModelQuantum() const { return t(QStringLiteral("threatModelQuantum")); }
    QString threatImpactLow() const { return t(QStringLiteral("threatImpactLow")); }
    QString threatImpactMedium() const { return t(QStringLiteral("threatImpactMedium")); }
    QString threatImpactHigh() const { return t(QStringLiteral("threatImpactHigh")); }
    QString autoDeleteTitle() const { return t(QStringLiteral("autoDeleteTitle")); }
    QString enableAutoDelete() const { return t(QStringLiteral("enableAutoDelete")); }
    QString timer() const { return t(QStringLiteral("timer")); }
    QString disabled() const { return t(QStringLiteral("disabled")); }
    QString notificationSound() const { return t(QStringLiteral("notificationSound")); }
    QString vibration() const { return t(QStringLiteral("vibration")); }
    QString messagePreview() const { return t(QStringLiteral("messagePreview")); }
    QString serverCompromiseDesc() const { return t(QStringLiteral("serverCompromiseDesc")); }
    QString mitmAttackDesc() const { return t(QStringLiteral("mitmAttackDesc")); }
    QString metadataAnalysisDesc() const { return t(QStringLiteral("metadataAnalysisDesc")); }
    QString quantumComputerDesc() const { return t(QStringLiteral("quantumComputerDesc")); }
    QString backup() const { return t(QStringLiteral("backup")); }
    QString backupWarning() const { return t(QStringLiteral("backupWarning")); }
    QString backupWarningText() const { return t(QStringLiteral("backupWarningText")); }
    QString yourRecoveryPhrase() const { return t(QStringLiteral("yourRecoveryPhrase")); }
    QString markSaved() const { return t(QStringLiteral("markSaved")); }
    QString confirmBackup() const { return t(QStringLiteral("confirmBackup")); }
    QString confirmBackupText() const { return t(QStringLiteral("confirmBackupText")); }
    QString no() const { return t(QStringLiteral("no")); }
    QString yesSaved() const { return t(QStringLiteral("yesSaved")); }
    QString backupConfirmed() const { return t(QStringLiteral("backupConfirmed")); }
    QString recoverAccount() const { return t(QStringLiteral("recoverAccount")); }
    QString recoverHint() const { return t(QStringLiteral("recoverHint")); }
    QString recoverFromPhrase() const { return t(QStringLiteral("recoverFromPhrase")); }
    QString wordsPlaceholder() const { return t(QStringLiteral("wordsPlaceholder")); }
    QString passwordOptional() const { return t(QStringLiteral("passwordOptional")); }
    QString recover() const { return t(QStringLiteral("recover")); }
    QString recoveryError() const { return t(QStringLiteral("recoveryError")); }
    QString copiedToClipboard() const { return t(QStringLiteral("copiedToClipboard")); }
    QString keyNotVerified() const { return t(QStringLiteral("keyNotVerified")); }
    QString emojiFingerprint() const { return t(QStringLiteral("emojiFingerprint")); }
    QString numericFingerprint() const { return t(QStringLiteral("numericFingerprint")); }
    QString qrFingerprint() const { return t(QStringLiteral("qrFingerprint")); }
    QString compareWithPeer() const { return t(QStringLiteral("compareWithPeer")); }
    QString confirmMatch() const { return t(QStringLiteral("confirmMatch")); }
    QString groupsOfDigits() const { return t(QStringLiteral("groupsOfDigits")); }
    QString typing() const { return t(QStringLiteral("typing")); }
    QString addContact() const { return t(QStringLiteral("addContact")); }
    QString updateAvailable() const { return t(QStringLiteral("updateAvailable")); }
    QString updateButton() const { return t(QStringLiteral("updateButton")); }
    QString updateError() const { return t(QStringLiteral("updateError")); }
    QString retry() const { return t(QStringLiteral("retry")); }
    // Takes the path of the damaged data as %1.
    QString historyDamaged() const { return t(QStringLiteral("historyDamaged")); }
    QString updateFromSystem() const { return t(QStringLiteral("updateFromSystem")); }
    QString alreadyHaveAccount() const { return t(QStringLiteral("alreadyHaveAccount")); }
    QString phraseUnavailable() const { return t(QStringLiteral("phraseUnavailable")); }
    // Takes the number of words as %1.
    QString recoveryWordCount() const { return t(QStringLiteral("recoveryWordCount")); }
    // Takes the word's position as %1.
    QString recoveryUnknownWord() const { return t(QStringLiteral("recoveryUnknownWord")); }
    QString recoveryChecksum() const { return t(QStringLiteral("recoveryChecksum")); }
    // Takes the phrase's user id as %1 and this profile's as %2.
    QString recoveryOtherAccount() const { return t(QStringLiteral("recoveryOtherAccount")); }
    QString replaceAccount() const { return t(QStringLiteral("replaceAccount")); }
    QString showWords() const { return t(QStringLiteral("showWords")); }
    QString hideWords() const { return t(QStringLiteral("hideWords")); }
    QString changeAvatar() const { return t(QStringLiteral("changeAvatar")); }
    QString avatarNotPicture() const { return t(QStringLiteral("avatarNotPicture")); }
    QString messageNotDecrypted() const { return t(QStringLiteral("messageNotDecrypted")); }
    // The chat list's preview of a received message, shown for the stored
    // fixed preview in the interface's language.
    QString encryptedMessagePreview() const { return t(QStringLiteral("encryptedMessagePreview")); }
    QString protectionDoubleRatchet() const { return t(QStringLiteral("protectionDoubleRatchet")); }
    QString protectionLegacy() const { return t(QStringLiteral("protectionLegacy")); }
    QString protectionNone() const { return t(QStringLiteral("protectionNone")); }
    QString inDevelopment() const { return t(QStringLiteral("inDevelopment")); }
    QString acceptNewKey() const { return t(QStringLiteral("acceptNewKey")); }
    QString rejectNewKey() const { return t(QStringLiteral("rejectNewKey")); }
    QString newKeyAccepted() const { return t(QStringLiteral("newKeyAccepted")); }
    QString newKeyRejected() const { return t(QStringLiteral("newKeyRejected")); }
    QString newKeyFingerprintHint() const { return t(QStringLiteral("newKeyFingerprintHint")); }
    // Adding a text needs three matching entries: the Q_PROPERTY, an accessor and the catalogue
    // text. Without the catalogue text, the property shows its key.
    QString vibrationDesktopNote() const { return t(QStringLiteral("vibrationDesktopNote")); }

Q_SIGNALS:
    // Emitted only by setLanguageCode() after a real change, and this one signal serves every text
    // property.
    void languageCodeChanged();

private:
    // The object's only state; it starts as the constructor's argument.
    QString m_languageCode;
};

} // namespace corvane
