// Command lines that must fail: exit 2 with the usage for a malformed command
// line, exit 1 with one line on stderr for anything else, and the profile
// left as it was.
#include "CliHarness.h"

#include <gtest/gtest.h>

namespace corvane::e2e {
namespace {

// Which state SetUp builds before the command runs: emptyProfile leaves the directory
// unregistered, while registered registers "Me" and adds the single contact kPeerKey.
enum class Start { emptyProfile, registered };

// One failing command line. Its name becomes the gtest parameter name through caseName, so it must
// be unique within an instantiation. exitCode picks the checks: 2 expects usage output, and any
// other value goes through failedWithOneLine, which itself requires exit 1.
struct Failure {
    const char *name;
    Start start;
    QStringList args;
    int exitCode;
    // Something the error line has to name, so the user knows what went wrong.
    const char *mentions = "";
    // Relay::unreachable sends the run to loopback port 1 instead of the live relay (see
    // CliProfile::fullArgs).
    Relay relay = Relay::live;
    // Bytes written to the command's stdin before it is closed; only the recover cases set this.
    const char *input = "";
};

// The registered profile's only chat: a contact added by key.
const QString kPeerKey = QString("ab").repeated(32);
// add prints the new chat's id, which is the key's first 8 characters ("abababab" here); SetUp
// asserts this.
const QString kPeerChat = kPeerKey.left(8);

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
std::ostream &operator<<(std::ostream &os, const Failure &failure)
{
    return os << failure.name;
}

// Produces test names such as
// Usage/e2eCliFailures.ExitsWithTheRightStatusAndLeavesTheProfileAlone/NoCommand.
std::string caseName(const ::testing::TestParamInfo<Failure> &param)
{
    return param.param.name;
}

class e2eCliFailures : public CliTest, public ::testing::WithParamInterface<Failure> {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        // If the relay failed to start, SetUp returns before creating a profile; gtest then skips
        // the test body, so the empty me is never used.
        if (HasFatalFailure()) {
            return;
        }
        me.emplace(profile("me"));
        // ASSERT_EQ inside SetUp stops the case before the command runs if adding the peer printed
        // an unexpected chat id.
        if (GetParam().start == Start::registered) {
            userId = me->registerAs("Me");
            ASSERT_EQ(me->add("Peer", kPeerKey), kPeerChat);
        }
    }

    std::optional<CliProfile> me;
    // Recorded at setup and compared after the failing run, to show the identity did not change.
    QString userId;
};

TEST_P(e2eCliFailures, ExitsWithTheRightStatusAndLeavesTheProfileAlone)
{
    const Failure &c = GetParam();
    const CliRun run = me->run(c.args, QByteArray(c.input), c.relay);

    // A usage error prints nothing on stdout and a "corvane-cli: " message that contains "usage:".
    if (c.exitCode == 2) {
        EXPECT_EQ(run.exitCode, 2) << ::testing::PrintToString(run);
        EXPECT_TRUE(run.out.isEmpty()) << ::testing::PrintToString(run);
        EXPECT_TRUE(run.err.startsWith("corvane-cli: ")) << ::testing::PrintToString(run);
        EXPECT_TRUE(run.err.contains("usage:")) << ::testing::PrintToString(run);
    } else {
        // Any other failure must exit 1 with exactly one newline-terminated line on stderr.
        EXPECT_TRUE(failedWithOneLine(run));
        EXPECT_TRUE(run.err.startsWith("corvane-cli: ")) << ::testing::PrintToString(run);
    }
    EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.mentions))) << ::testing::PrintToString(run);

    // The profile is untouched: the same user id, and still exactly the one chat with the peer.
    if (c.start == Start::registered) {
        EXPECT_EQ(me->whoami().value("user_id").toString(), userId);
        QStringList chatIds;
        for (const QJsonObject &chat : me->chats()) {
            chatIds << chat.value("id").toString();
        }
        EXPECT_EQ(chatIds, QStringList{kPeerChat});
    } else {
        // On an empty profile, whoami still exits 1, so no failing command (for example a bad
        // recover) left an identity behind.
        EXPECT_EQ(me->run({"whoami"}).exitCode, 1);
    }
}

// Sixteen hex digits four times over gives 64 lowercase digits, a well-formed key body; BadContact
// uses it whole with an empty name and cut to 63 digits.
const QString kHex = QString("0123456789abcdef").repeated(4);

// Malformed command lines, each checked to exit 2: a missing message, an option that belongs to
// another command ("--wait" on listen), a --wait value send does not accept, and a zero --timeout.
INSTANTIATE_TEST_SUITE_P(
    Usage, e2eCliFailures,
    ::testing::Values(
        Failure{"NoCommand", Start::emptyProfile, {}, 2, "no command"},
        Failure{"UnknownCommand", Start::emptyProfile, {"frobnicate"}, 2, "frobnicate"},
        Failure{"MissingArgument", Start::registered, {"send", kPeerChat}, 2, "send"},
        Failure{"OptionOfAnotherCommand", Start::registered, {"listen", "--wait", "read"}, 2, "--wait"},
        Failure{"BadWaitValue", Start::registered, {"send", kPeerChat, "hi", "--wait", "soon"}, 2, "--wait"},
        Failure{"BadTimeout", Start::registered, {"send", kPeerChat, "hi", "--timeout", "0"}, 2, "--timeout"}),
    caseName);

// "00000000" is not the id of the registered profile's only chat (kPeerChat), so each command must
// exit 1 with an error that names the id.
INSTANTIATE_TEST_SUITE_P(
    UnknownChat, e2eCliFailures,
    ::testing::Values(Failure{"Send", Start::registered, {"send", "00000000", "hi"}, 1, "00000000"},
                      Failure{"Messages", Start::registered, {"messages", "00000000"}, 1, "00000000"},
                      Failure{"Fingerprint", Start::registered, {"fingerprint", "00000000"}, 1, "00000000"},
                      Failure{"Verify", Start::registered, {"verify", "00000000"}, 1, "00000000"}),
    caseName);

// Commands that need an identity tell an empty profile to "register". A second register points to
// "logout". recover reads its words from stdin, and three words draw an error that mentions the
// count 12.
INSTANTIATE_TEST_SUITE_P(
    Identity, e2eCliFailures,
    ::testing::Values(
        Failure{"WhoamiWithoutOne", Start::emptyProfile, {"whoami"}, 1, "register"},
        Failure{"PhraseWithoutOne", Start::emptyProfile, {"phrase"}, 1, "register"},
        Failure{"ListenWithoutOne", Start::emptyProfile, {"listen", "--seconds", "1"}, 1, "register"},
        Failure{"RegisterOverOne", Start::registered, {"register", "Again"}, 1, "logout"},
        Failure{"RecoverFromThreeWords", Start::emptyProfile, {"recover"}, 1, "12", Relay::live,
                "abandon ability able\n"},
        Failure{"RecoverFromMadeUpWords", Start::emptyProfile, {"recover"}, 1, "", Relay::live,
                "qqq qqq qqq qqq qqq qqq qqq qqq qqq qqq qqq qqq\n"}),
    caseName);

// A contact's key is a 64-digit hex X25519 key however it is given.
INSTANTIATE_TEST_SUITE_P(
    BadContact, e2eCliFailures,
    ::testing::Values(
        Failure{"TruncatedInvite", Start::registered, {"add", "", "corvane:invite:zz"}, 1, "invite"},
        Failure{"InviteWithNonHexKey", Start::registered,
                {"add", "", "corvane:invite:gggggggg:" + QString("g").repeated(64) + ":Mallory"}, 1, "invite"},
        Failure{"ContactWithoutName", Start::registered, {"add", "", "corvane:contact:" + kHex + ":"}, 1,
                "contact"},
        Failure{"ShortKey", Start::registered, {"add", "Short", kHex.left(63)}, 1, "64"},
        Failure{"NotAKey", Start::registered, {"add", "Someone", "not-a-key"}, 1, "64"}),
    caseName);

// Every case runs against loopback port 1; send --wait and listen must name that address in their
// error.
INSTANTIATE_TEST_SUITE_P(
    RelayDown, e2eCliFailures,
    ::testing::Values(Failure{"SendWaitingForDelivery", Start::registered,
                              {"send", kPeerChat, "hi", "--wait", "delivered", "--timeout", "2"}, 1, "127.0.0.1:1",
                              Relay::unreachable},
                      Failure{"Send", Start::registered, {"send", kPeerChat, "hi"}, 1, "", Relay::unreachable},
                      Failure{"Listen", Start::registered, {"listen", "--seconds", "1"}, 1, "127.0.0.1:1",
                              Relay::unreachable}),
    caseName);

} // namespace
} // namespace corvane::e2e
