// The client session both front ends use: logout leaves nothing of the
// account behind, and one process at a time holds a profile.

#include "ChatTestSupport.h"
#include "session/ClientSession.h"
#include "storage/ProfileLock.h"
#include "storage/StorageKeyProvider.h"

#include <QDirIterator>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

const RelayAddress kNoRelay{QStringLiteral("127.0.0.1"), 1};

std::unique_ptr<ClientSession> openSession(const QString &dir)
{
    const Profile profile = Profile::inDirectory(dir);
    auto session = std::make_unique<ClientSession>(
        profile, kNoRelay, realCrypto(), std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
    QCoro::waitFor(session->load());
    return session;
}

// Every byte of every file under the profile, to look for traces.
QByteArray everything(const QString &dir)
{
    QByteArray all;
    QDirIterator files(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly)) {
            all += file.readAll();
        }
    }
    return all;
}

TEST(ClientSession, LogoutLeavesNothingOfTheAccountAndANewOneStartsEmpty)
{
    QTemporaryDir dir;
    auto session = openSession(dir.path());
    QCoro::waitFor(session->auth.registerAccount(QStringLiteral("Ada")));
    ASSERT_TRUE(session->hasIdentity());
    const QString userId = *session->auth.state().userId;
    QCoro::waitFor(session->goOnline());
    session->chat.addChat(QStringLiteral("Charles Babbage"), QString(64, u'c'));
    QCoro::waitFor(session->chat.sendMessage(QString(8, u'c'), QStringLiteral("the engine hums")));
    QCoro::waitFor(session->chat.settle());
    ASSERT_TRUE(everything(dir.path()).size() > 0);

    QSignalSpy resets(&session->chat, &ChatNotifier::stateReset);
    QCoro::waitFor(session->logout());
    EXPECT_EQ(resets.size(), 1);
    EXPECT_FALSE(session->hasIdentity());
    EXPECT_TRUE(session->chat.state().chats.isEmpty());
    EXPECT_TRUE(session->chat.state().messages.isEmpty());
    // Anything the store still does after the logout writes the empty state.
    session->chat.addChat(QStringLiteral("x"), std::nullopt);
    session->chat.deleteChat(session->chat.state().chats.first().id());
    QCoro::waitFor(session->chat.settle());
    session->prefs.flush();

    // The same profile opened afresh knows nothing of the old account.
    session.reset();
    auto again = openSession(dir.path());
    EXPECT_FALSE(again->hasIdentity());
    EXPECT_TRUE(again->chat.state().chats.isEmpty());
    EXPECT_TRUE(again->chat.state().messages.isEmpty());
    for (const QString &key : again->prefs.keys()) {
        EXPECT_FALSE(key.startsWith(QStringLiteral("cv_chats")) && again->prefs.getString(key).value_or("[]") != "[]")
            << key.toStdString();
    }

    // A new account on it starts with an empty chat list.
    QCoro::waitFor(again->auth.registerAccount(QStringLiteral("Grace")));
    EXPECT_NE(*again->auth.state().userId, userId);
    EXPECT_TRUE(again->chat.state().chats.isEmpty());
    QCoro::waitFor(again->chat.settle());
    again->prefs.flush();
    again.reset();
    const QByteArray files = everything(dir.path());
    EXPECT_FALSE(files.contains("Charles Babbage"));
    EXPECT_FALSE(files.contains("the engine hums"));
}

TEST(ProfileLock, OneHolderAtATimeAndFreedOnRelease)
{
    QTemporaryDir dir;
    const Profile profile = Profile::inDirectory(dir.path());
    auto first = std::make_unique<ProfileLock>(profile);
    ASSERT_TRUE(first->tryLock());
    EXPECT_TRUE(first->tryLock()) << "taking it again in the same holder is fine";
    ProfileLock second(profile);
    EXPECT_FALSE(second.tryLock());
    first.reset();
    EXPECT_TRUE(second.tryLock());

    // A lock left by a process that is gone is taken over.
    QTemporaryDir other;
    const Profile stale = Profile::inDirectory(other.path());
    QDir().mkpath(stale.dataDir());
    QFile left(ProfileLock(stale).path());
    ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    left.write("999999\ncorvane\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    left.close();
    ProfileLock taker(stale);
    EXPECT_TRUE(taker.tryLock());
}

} // namespace
