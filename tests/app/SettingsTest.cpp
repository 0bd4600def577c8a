// The settings screen without a window: its labels, the language of a first
// start, the recovery messages, and the avatar copied into the profile.

#include "AvatarImport.h"
#include "ChatTestSupport.h"
#include "RecoveryMessages.h"
#include "SettingsBridge.h"
#include "SettingsLabels.h"
#include "i18n/AppLocale.h"
#include "i18n/S.h"
#include "session/ClientSession.h"
#include "storage/StorageKeyProvider.h"
#include "stores/LocaleNotifier.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Each case pairs an enabled flag and a stored timer with the subtitle that autoDeleteSubtitle
// gives. When the flag is off the timer is ignored, so "7d" with the flag off still reads
// "Disabled".
TEST(SettingsLabels, AutoDeleteRowAndTimerTexts)
{
    const S en(QStringLiteral("en"));
    const struct {
        bool enabled;
        QString timer;
        QString subtitle;
    } cases[] = {
        {true, QStringLiteral("5m"), QStringLiteral("Timer: 5 minutes")},
        {true, QStringLiteral("1h"), QStringLiteral("Timer: 1 hour")},
        {true, QStringLiteral("24h"), QStringLiteral("Timer: 24 hours")},
        {true, QStringLiteral("7d"), QStringLiteral("Timer: 7 days")},
        // A timer outside the four is shown as stored, case and all.
        {true, QStringLiteral("90m"), QStringLiteral("Timer: 90m")},
        {true, QStringLiteral("1H"), QStringLiteral("Timer: 1H")},
        {false, QStringLiteral("7d"), QStringLiteral("Disabled")},
    };
    for (const auto &c : cases) {
        // The timer is streamed after the check so that a failure names its case, since several
        // cases share the "Timer: " prefix.
        EXPECT_EQ(autoDeleteSubtitle(en, c.enabled, c.timer), c.subtitle) << c.timer.toStdString();
    }
    // autoDeleteLabel gives only the timer's text, with no "Timer:" prefix, here taken from the
    // Russian texts of S.
    EXPECT_EQ(autoDeleteLabel(S(QStringLiteral("ru")), QStringLiteral("7d")), QStringLiteral("7 дней"));
}

TEST(SettingsLabels, ImpactToneFollowsTheTextsOfTheLanguage)
{
    // The tone comes from comparing the impact text with the words of the chosen language only.
    // The same word in another language, a lowercase variant or an empty string therefore all fall
    // through to high.
    const struct {
        const char *language;
        QString impact;
        ImpactTone tone;
    } cases[] = {
        {"en", QStringLiteral("Low"), ImpactTone::low},
        {"en", QStringLiteral("Medium"), ImpactTone::medium},
        {"en", QStringLiteral("High"), ImpactTone::high},
        {"ja", QStringLiteral("低"), ImpactTone::low},
        {"ja", QStringLiteral("中"), ImpactTone::medium},
        // Another language's text, or any other text, is high.
        {"en", QStringLiteral("Низкий"), ImpactTone::high},
        {"en", QStringLiteral("low"), ImpactTone::high},
        {"en", QString(), ImpactTone::high},
    };
    for (const auto &c : cases) {
        // S is built from each case's code, so every lookup uses that language's own texts.
        const S texts{QString::fromLatin1(c.language)};
        EXPECT_EQ(impactTone(texts, c.impact), c.tone) << c.language << " " << c.impact.toStdString();
    }
}

TEST(SettingsLabels, ProfileHeaderAndKeyRow)
{
    const S en(QStringLiteral("en"));
    // The key has 64 hex characters. The ID line keeps its first 8 ("01234567"), and the key
    // subtitle keeps its first 16 followed by "...".
    const QString key = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    EXPECT_EQ(profileName(en, std::nullopt), QStringLiteral("User"));
    // A blank name stays blank: only no name at all is "User".
    EXPECT_EQ(profileName(en, QStringLiteral("   ")), QStringLiteral("   "));
    EXPECT_EQ(profileIdLine(en, key), QStringLiteral("ID: 01234567"));
    // Without a key, the ID line and the key subtitle switch to fixed texts instead of cutting
    // anything short.
    EXPECT_EQ(profileIdLine(en, std::nullopt), QStringLiteral("Not registered"));
    EXPECT_EQ(publicKeySubtitle(en, key), QStringLiteral("0123456789abcdef..."));
    EXPECT_EQ(publicKeySubtitle(en, std::nullopt), QStringLiteral("Not generated"));
}

TEST(AppLocale, AFirstStartFollowsTheSystemLanguageWhenItIsOneOfTheFifteen)
{
    // Only the language of the system locale counts, not its territory or script: pt_BR and pt_PT
    // both give "pt", and zh_Hans_CN gives "zh". Languages outside the app's set, and the C
    // locale, fall back to "ru".
    const struct {
        const char *system;
        const char *code;
    } cases[] = {
        {"de_DE", "de"}, {"pt_BR", "pt"}, {"pt_PT", "pt"}, {"zh_Hans_CN", "zh"}, {"ar_EG", "ar"},
        {"en_US", "en"}, {"uk_UA", "uk"}, {"he_IL", "ru"}, {"sv_SE", "ru"}, {"C", "ru"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(AppLocale::forSystem(QLocale(QString::fromLatin1(c.system))).code, QString::fromLatin1(c.code))
            << c.system;
    }
}

TEST(AppLocale, AStoredChoiceWinsOverTheSystemLanguage)
{
    // The preferences live in a fresh temporary profile, so the first notifier finds nothing
    // stored.
    QTemporaryDir dir;
    PreferencesStore prefs(Profile::inDirectory(dir.path()));
    {
        // The system language passed here is the fallback, and it is the state even before the
        // stored preference has loaded.
        LocaleNotifier first(prefs, AppLocale::fromCode(QStringLiteral("de")));
        EXPECT_EQ(first.state().code, QStringLiteral("de")) << "the system's language from the first frame";
        // Loading finishes asynchronously, so the check after the wait shows that an empty store
        // leaves the fallback in place.
        ASSERT_TRUE(waitUntil([&] { return first.isLoaded(); }));
        EXPECT_EQ(first.state().code, QStringLiteral("de")) << "nothing stored: the system's language stays";
        // setLocale writes the choice through prefs, which outlives this notifier's scope.
        first.setLocale(AppLocale::fromCode(QStringLiteral("ar")));
    }
    // A second notifier on the same prefs with the same fallback plays the next start; once it has
    // loaded, the stored "ar" replaces "de".
    LocaleNotifier again(prefs, AppLocale::fromCode(QStringLiteral("de")));
    ASSERT_TRUE(waitUntil([&] { return again.isLoaded(); }));
    EXPECT_EQ(again.state().code, QStringLiteral("ar"));
}

TEST(RecoveryMessages, SayWhichProblemTheWordsHave)
{
    const S en(QStringLiteral("en"));
    // count is the number of words the caller counted, and it is that number, not the one inside
    // the error, that appears in the text: the case with count 0 and "got 1" reads "this one has
    // 0". Known error shapes are reworded; an unknown one, such as the FFI message, is put
    // unchanged after the prefix.
    const struct {
        qsizetype count;
        QString error;
        QString text;
    } cases[] = {
        {11, QStringLiteral("a recovery phrase has 12 words, got 11"),
         QStringLiteral("Recovery error: a recovery phrase has 12 words, this one has 11")},
        {0, QStringLiteral("a recovery phrase has 12 words, got 1"),
         QStringLiteral("Recovery error: a recovery phrase has 12 words, this one has 0")},
        {12, QStringLiteral("word 5 is not in the BIP39 English word list"),
         QStringLiteral("Recovery error: word 5 is not a recovery word")},
        {12, QStringLiteral("the recovery phrase checksum does not match (a word is wrong or out of order)"),
         QStringLiteral("Recovery error: the words do not form a valid phrase (a word is mistyped or out of order)")},
        {12, QStringLiteral("[CryptoFFI] recoverFromMnemonic requires FFI"),
         QStringLiteral("Recovery error: [CryptoFFI] recoverFromMnemonic requires FFI")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(recoveryFailureText(en, c.count, c.error), c.text);
    }
}

// sources holds the pictures the tests make, and profileDir stands for the profile that receives
// the copies; both directories are removed when the fixture ends.
class AvatarTest : public ::testing::Test {
protected:
    // Writes a solid darkCyan picture of the given size. QImage::save picks the file format from
    // the extension, so the cases get JPEG, PNG and BMP files.
    QString picture(const QString &name, QSize size)
    {
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const QString path = QDir(sources.path()).filePath(name);
        EXPECT_TRUE(image.save(path));
        return path;
    }

    QTemporaryDir sources;
    QTemporaryDir profileDir;
};

TEST_F(AvatarTest, APictureIsCopiedScaledDownToAPngAndAnythingElseIsRefused)
{
    const QString target = QDir(profileDir.path()).filePath(QStringLiteral("avatar"));
    // stored is the expected size of the copy: the longer side is brought down to 512 with the
    // aspect kept, and a picture already within that is left alone. 2000x1000 becomes 512x256;
    // 300x900 becomes 512 tall and 300*512/900 ≈ 170.7 wide, stored as 170; 100x50 stays as it is.
    const struct {
        QString name;
        QSize size;
        QSize stored;
    } cases[] = {
        {QStringLiteral("wide.jpg"), {2000, 1000}, {512, 256}},
        {QStringLiteral("tall.png"), {300, 900}, {170, 512}},
        {QStringLiteral("small.bmp"), {100, 50}, {100, 50}},
    };
    for (const auto &c : cases) {
        const QString source = picture(c.name, c.size);
        const AvatarImport imported = importAvatar(source, target);
        ASSERT_TRUE(imported.path) << c.name.toStdString();
        EXPECT_TRUE(isInside(*imported.path, target));
        // QImageReader reads the format from the file content, so "png" holds whatever the
        // extension of the source was.
        QImageReader stored(*imported.path);
        EXPECT_EQ(stored.format(), "png");
        EXPECT_EQ(stored.size(), c.stored) << c.name.toStdString();
        // The copy does not need the original.
        QFile::remove(source);
        EXPECT_FALSE(QImage(*imported.path).isNull());
    }
    EXPECT_EQ(QDir(target).entryList(QDir::Files).size(), 3) << "copies made within one millisecond keep apart";

    // The file is named .png but holds text, so a picture extension alone must not let it through.
    const QString text = QDir(sources.path()).filePath(QStringLiteral("notes.png"));
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a picture at all");
    file.close();
    // Counting the files before the two failed imports shows that neither a refused file nor a
    // missing source leaves anything in the target.
    const qsizetype before = QDir(target).entryList(QDir::Files).size();
    EXPECT_FALSE(importAvatar(text, target).path);
    EXPECT_FALSE(importAvatar(QDir(sources.path()).filePath(QStringLiteral("gone.png")), target).path);
    EXPECT_EQ(QDir(target).entryList(QDir::Files).size(), before);

    // A path that starts with the target but climbs out through ".." does not count as inside.
    EXPECT_FALSE(isInside(QDir(target).filePath(QStringLiteral("../history.sqlite")), target));
}

TEST_F(AvatarTest, TheBridgeKeepsOneCopyAndLogoutErasesItWithTheSettings)
{
    const Profile profile = Profile::inDirectory(profileDir.path());
    // This is a real session over a fresh profile, with no relay and a key file for the storage
    // key.
    ClientSession session(profile, kNoRelay, realCrypto(),
                          std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
    QCoro::waitFor(session.load());
    QCoro::waitFor(session.auth.registerAccount(QStringLiteral("Ada")));
    // The session is loaded, an account is registered and the settings are awaited before the
    // bridge is built, so the bridge starts from loaded state.
    ASSERT_TRUE(waitUntil([&] { return session.settings().isLoaded(); }));
    LocaleNotifier locale(session.prefs);
    S texts(QStringLiteral("en"));
    SettingsBridge bridge(session, locale, texts);

    const QString notPicture = QDir(sources.path()).filePath(QStringLiteral("readme.txt"));
    QFile file(notPicture);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("hello");
    file.close();
    // setAvatar returns an error text for the screen (here avatarNotPicture) and an empty string
    // on success.
    EXPECT_EQ(bridge.setAvatar(QUrl::fromLocalFile(notPicture)), texts.avatarNotPicture());
    EXPECT_EQ(bridge.avatarPath(), QString()) << "nothing changed";

    EXPECT_EQ(bridge.setAvatar(QUrl::fromLocalFile(picture(QStringLiteral("a.png"), {64, 64}))), QString());
    const QString first = bridge.avatarPath();
    ASSERT_TRUE(isInside(first, session.avatarDir()));
    // avatarUrl is the same stored file as a local-file URL.
    EXPECT_EQ(bridge.avatarUrl(), QUrl::fromLocalFile(first));
    // A second picture, at once, replaces the first copy; the profile holds one.
    EXPECT_EQ(bridge.setAvatar(QUrl::fromLocalFile(picture(QStringLiteral("b.png"), {64, 64}))), QString());
    EXPECT_NE(bridge.avatarPath(), first);
    EXPECT_EQ(QDir(session.avatarDir()).entryList(QDir::Files).size(), 1);

    // The Tor and auto-delete choices are moved off their defaults so that the check after logout
    // can see them reset.
    bridge.setTorEnabled(true);
    bridge.setAutoDelete(true, QStringLiteral("7d"));
    QCoro::waitFor(session.logout());
    // Logout removes the whole avatar directory, not only the file in it.
    EXPECT_FALSE(QDir(session.avatarDir()).exists());
    EXPECT_EQ(session.settings().state(), SettingsState{}) << "the old account's choices are gone from memory";
    // The bridge's labels follow the session: with no account they give the same texts as
    // profileIdLine and profileName when given nothing.
    EXPECT_EQ(bridge.profileIdLine(), QStringLiteral("Not registered"));
    EXPECT_EQ(bridge.profileName(), QStringLiteral("User"));
}

} // namespace
