// Why a send failed reaches the open conversation: a contact the relay does
// not know fails the send, and the screen names that reason in the user's
// language instead of only marking the message failed.

#include "SendProblem.h"
#include "ChatRelayFixture.h"
#include "Conversation.h"
#include "i18n/TextCatalogue.h"
#include "stores/SendModeNotifier.h"

#include <QSignalSpy>

using namespace corvane;
using namespace corvane::testing;

namespace {

class SendProblemTest : public ChatRelayFixture {};

TEST_F(SendProblemTest, AContactTheRelayDoesNotKnowIsNamedAsTheReason)
{
    auto a = makeClient(dirA);
    SendModeNotifier sendMode(a->prefs());
    // Never registered: the relay answers that it has no such identity.
    const Identity stranger = Identity::generate(true);
    const QString chatId = a->chat().addChat(QStringLiteral("Nobody"), stranger.x25519Public);
    Conversation conversation(a->chat(), sendMode);
    conversation.setChatId(chatId);
    QSignalSpy sent(&conversation, &Conversation::sent);

    ASSERT_TRUE(conversation.send(QStringLiteral("hello?")));
    ASSERT_TRUE(waitUntil([&] { return sent.count() == 1; }));
    EXPECT_EQ(conversation.sendProblem(), QStringLiteral("sendFailedContactUnknown"));
    const MessageList messages = a->chat().state().messages.value(chatId);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages.front().status(), MessageStatus::failed);

    // Another chat shows no stale reason.
    conversation.setChatId(a->chat().addChat(QStringLiteral("Other"), Identity::generate(true).x25519Public));
    EXPECT_EQ(conversation.sendProblem(), QString());
}

TEST(SendProblemTexts, EveryReasonIsWordedInEveryLanguage)
{
    const TextCatalogue &catalogue = TextCatalogue::instance();
    for (SessionStartError reason : {SessionStartError::noIdentity, SessionStartError::contactUnknown,
                                     SessionStartError::contactKeyMismatch, SessionStartError::noPreKeyBundle,
                                     SessionStartError::bundleUnreachable, SessionStartError::noSigningKey,
                                     SessionStartError::signingKeyMismatch, SessionStartError::badSignature,
                                     SessionStartError::keyAgreementFailed}) {
        const QString key = sendProblemKey(reason);
        for (const QString &language : catalogue.languages()) {
            const TextCatalogue::Texts *texts = catalogue.texts(language);
            ASSERT_NE(texts, nullptr);
            EXPECT_FALSE(texts->value(key).isEmpty())
                << key.toStdString() << " in " << language.toStdString();
        }
    }
}

} // namespace
