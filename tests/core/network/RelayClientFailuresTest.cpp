// What each request gives its caller when the relay is down, refuses, hangs
// or answers something that is not JSON.
#include "HttpCatcher.h"
#include "TestSupport.h"

#include "network/RelayClient.h"

#include <QCoroTask>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::HttpCatcher;
using test::LogCapture;

// completed: a void call returned; absent or present: an optional answer was empty or held a
// value; threw: the call raised an exception.
enum class Outcome { completed, absent, present, threw };

// One relay call under test: its trace name, how to run it, the outcome it must give when the
// relay fails, and the prefix of its log line.
struct Operation {
    const char *name;
    std::function<QCoro::Task<Outcome>(RelayClient &)> run;
    Outcome onFailure;
    QString failureLine; // the start of the one line a failure logs
};

// Maps a void task to completed or threw, so void calls and fetches share one Outcome; only
// exceptions derived from std::exception are caught.
QCoro::Task<Outcome> completes(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
        co_return Outcome::completed;
    } catch (const std::exception &) {
    }
    co_return Outcome::threw;
}

template <typename Answer>
QCoro::Task<Outcome> fetches(QCoro::Task<std::optional<Answer>> task)
{
    // Fetches must not throw on failure: an exception here would fail the test rather than count
    // as an outcome.
    const auto answer = co_await std::move(task);
    co_return answer ? Outcome::present : Outcome::absent;
}

const QString kPeer = QStringLiteral("cd34ab12");

// Registration, upload, ack and typing calls swallow the failure and complete, the fetches and
// createGroup give an empty optional, and the three message sends throw; each logs its failure on
// a line with its own prefix.
std::vector<Operation> operations()
{
    return {
        {"register", [](RelayClient &c) { return completes(c.registerUser(kPeer, kPeer + kPeer)); },
         Outcome::completed, "WARNING: register failed (server may be down): "},
        {"registerWithIdentity",
         [](RelayClient &c) { return completes(c.registerWithIdentity(kPeer, kPeer + kPeer, kPeer)); },
         Outcome::completed, "WARNING: registerWithIdentity failed (server may be down): "},
        {"uploadPreKeyBundle",
         [](RelayClient &c) { return completes(c.uploadPreKeyBundle(kPeer, kPeer, kPeer, kPeer, {kPeer})); },
         Outcome::completed, "WARNING: uploadPreKeyBundle failed (server may be down): "},
        {"fetchIdentity", [](RelayClient &c) { return fetches(c.fetchIdentity(kPeer)); }, Outcome::absent,
         "WARNING: fetchIdentity failed (server may be down): "},
        {"fetchPreKeyBundle", [](RelayClient &c) { return fetches(c.fetchPreKeyBundle(kPeer)); },
         Outcome::absent, "WARNING: fetchPreKeyBundle failed (server may be down): "},
        {"createGroup", [](RelayClient &c) { return fetches(c.createGroup(QStringLiteral("g"), kPeer)); },
         Outcome::absent, "ERROR: createGroup failed: "},
        {"sendAck",
         [](RelayClient &c) {
             // sendAck's task goes through test::discarding so it fits completes, which takes a
             // Task<void>.
             return completes(test::discarding(c.sendAck(QStringLiteral("m"), protocol::ReceiptType::delivered, kPeer)));
         },
         Outcome::completed, "WARNING: sendAck failed: "},
        {"sendTypingIndicator", [](RelayClient &c) { return completes(c.sendTypingIndicator(kPeer, true)); },
         Outcome::completed, "WARNING: sendTypingIndicator failed: "},
        {"sendMessage",
         [](RelayClient &c) {
             // A well-formed envelope, so a throw comes from the relay failure and not from the
             // input checks the last test covers.
             return completes(c.sendMessage(kPeer, QStringLiteral(R"({"id":"m","sender_pk":"k","nonce":"n",)"
                                                                  R"("ciphertext":"c"})")));
         },
         Outcome::threw, "ERROR: sendMessage failed: "},
        {"sendWireMessage", [](RelayClient &c) { return completes(c.sendWireMessage({})); }, Outcome::threw,
         "ERROR: sendWireMessage failed: "},
        {"sendPreKeyMessage",
         [](RelayClient &c) {
             // "00" is valid hex, so the request gets as far as being posted.
             return completes(c.sendPreKeyMessage(QStringLiteral("00"), QStringLiteral("00"),
                                                  QStringLiteral("m"), QStringLiteral("k"), kPeer));
         },
         Outcome::threw, "ERROR: sendPreKeyMessage failed: "},
    };
}

struct FailureScenario {
    const char *name;
    std::optional<test::CannedAnswer> answer; // none: nothing listens
    const char *errorPart;                    // found in every failure line
};

class RelayClientFailures : public ::testing::TestWithParam<FailureScenario> {};

TEST_P(RelayClientFailures, EachOperationHandlesTheFailureItsOwnWay)
{
    const FailureScenario &scenario = GetParam();
    HttpCatcher catcher;
    RelayClientOptions options;
    // Starts from an address where nothing listens; a scenario with an answer points the client at
    // the catcher instead.
    options.relay = test::deadRelayAddress();
    // Only the hung relay is meant to run out of time: the others keep the
    // default, so a slow machine cannot turn their answers into timeouts.
    if (scenario.answer && scenario.answer->hang) {
        // 200 ms keeps the hung case short while still failing on the client's timeout.
        options.transferTimeout = std::chrono::milliseconds(200);
    }
    if (scenario.answer) {
        catcher.answer = *scenario.answer;
        options.relay = catcher.address();
    }
    RelayClient client(options);
    // The same client runs every operation in turn, each with a fresh log capture.
    for (const Operation &op : operations()) {
        SCOPED_TRACE(op.name);
        LogCapture logs;
        EXPECT_EQ(QCoro::waitFor(op.run(client)), op.onFailure);
        // Exactly one failure line per operation: the failure is neither retried nor logged twice.
        ASSERT_EQ(logs.countStartingWith(op.failureLine), 1) << logs.lines().join('\n').toStdString();
        EXPECT_TRUE(logs.firstStartingWith(op.failureLine).contains(QString::fromUtf8(scenario.errorPart)))
            << logs.firstStartingWith(op.failureLine).toStdString();
        // Nothing after the failure line may report success.
        EXPECT_FALSE(logs.lines().last().contains(QStringLiteral("success")));
    }
}

// The lambda turns each scenario name into the test name; errorPart is the part of the failure
// line each scenario must produce, from the connection refusal to the HTTP status with its body, a
// JSON or UTF-8 error, or the timeout.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, RelayClientFailures,
    ::testing::Values(
        FailureScenario{"relayDown", std::nullopt, "refused"},
        FailureScenario{"serverError", test::CannedAnswer{500, "boom", false}, " failed: 500 boom"},
        FailureScenario{"notFound", test::CannedAnswer{404, R"({"status":"error"})", false},
                        R"( failed: 404 {"status":"error"})"},
        FailureScenario{"badRequest", test::CannedAnswer{400, R"({"status":"error"})", false},
                        R"( failed: 400 {"status":"error"})"},
        FailureScenario{"notJson", test::CannedAnswer{200, "<html>", false}, "parse error"},
        FailureScenario{"notUtf8", test::CannedAnswer{200, "\"\xff\xfe\"", false}, "not valid UTF-8"},
        FailureScenario{"hung", test::CannedAnswer{200, {}, true}, "no answer in time"}),
    [](const ::testing::TestParamInfo<FailureScenario> &scenario) {
        return std::string(scenario.param.name);
    });

TEST(RelayClientFailures, HttpErrorNamesMethodAddressStatusAndBody)
{
    HttpCatcher catcher;
    catcher.answer = {503, "try later", false};
    RelayClient client(test::optionsFor(catcher.address()));
    const QString base = QStringLiteral("http://") + catcher.address().toString();
    LogCapture logs;
    QCoro::waitFor(client.registerUser(kPeer, kPeer));
    QCoro::waitFor(client.fetchIdentity(kPeer));
    // The line carries the method, the full URL, the status and the body exactly as the relay sent
    // them.
    EXPECT_TRUE(logs.contains("WARNING: register failed (server may be down): POST " + base +
                              "/register failed: 503 try later"));
    EXPECT_TRUE(logs.contains("WARNING: fetchIdentity failed (server may be down): GET " + base +
                              "/identity/cd34ab12 failed: 503 try later"));
}

struct StatusCase {
    const char *name;
    test::CannedAnswer answer;
    Outcome post;  // registerUser / createGroup
    Outcome fetch; // fetchIdentity
    bool warns;    // any WARNING or ERROR line
};

TEST(RelayClientFailures, StatusCodesAndAnswerShapes)
{
    // Both a group's and an identity's answer.
    const char *const kFullAnswer =
        R"({"status":"ok","group_id":"g","admin_mask":"aa","user_id":"cd34ab12","x25519_public_key":"k"})";
    // 201 counts as success for the createGroup post but not for the fetchIdentity get; a status
    // other than ok or a body that is not an object gives nothing without logging; an ok object
    // with a key missing or of the wrong type (group_id 7) gives nothing and logs.
    const std::vector<StatusCase> cases = {
        {"201 counts for a post, not for a get",
         {201, kFullAnswer, false},
         Outcome::present,
         Outcome::absent,
         true},
        {"status other than ok gives nothing, quietly",
         {200, R"({"status":"error"})", false},
         Outcome::absent,
         Outcome::absent,
         false},
        {"an answer that is not an object gives nothing",
         {200, "[1,2]", false},
         Outcome::absent,
         Outcome::absent,
         false},
        {"an ok object comes back",
         {200, kFullAnswer, false},
         Outcome::present,
         Outcome::present,
         false},
        {"an ok object without the keys its reader needs gives nothing, and says so",
         {200, R"({"status":"ok","group_id":7})", false},
         Outcome::absent,
         Outcome::absent,
         true},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.name);
        HttpCatcher catcher;
        catcher.answer = c.answer;
        RelayClient client(test::optionsFor(catcher.address()));
        LogCapture logs;
        EXPECT_EQ(QCoro::waitFor(fetches(client.createGroup(QStringLiteral("g"), kPeer))), c.post);
        EXPECT_EQ(QCoro::waitFor(fetches(client.fetchIdentity(kPeer))), c.fetch);
        // Any WARNING or ERROR line counts, whichever operation wrote it.
        const int trouble = logs.countStartingWith(QStringLiteral("WARNING")) +
                            logs.countStartingWith(QStringLiteral("ERROR"));
        EXPECT_EQ(trouble > 0, c.warns) << logs.lines().join('\n').toStdString();
    }
}

TEST(RelayClientFailures, BadInputFailsTheSendBeforeAnythingIsPosted)
{
    HttpCatcher catcher;
    RelayClient client(test::optionsFor(catcher.address()));
    // Each input is refused by the client itself: bad hex in the ciphertext or nonce, an envelope
    // that is not a JSON object, or a ratchet envelope without an id.
    const std::vector<std::pair<const char *, std::function<QCoro::Task<void>()>>> cases = {
        {"ciphertext that is not hex",
         [&] {
             return client.sendPreKeyMessage(QStringLiteral("zz"), QStringLiteral("00"), QStringLiteral("m"),
                                             QStringLiteral("k"), kPeer);
         }},
        {"envelope that is not JSON", [&] { return client.sendMessage(kPeer, QStringLiteral("not json")); }},
        {"envelope that is an array", [&] { return client.sendMessage(kPeer, QStringLiteral("[1]")); }},
        {"ratchet envelope without an id",
         [&] { return client.sendMessage(kPeer, QStringLiteral(R"({"ratchet":true,"sender_pk":"k"})")); }},
        {"ratchet envelope with bad hex",
         [&] {
             return client.sendMessage(
                 kPeer, QStringLiteral(R"({"ratchet":true,"id":"m","sender_pk":"k","nonce":"0g"})"));
         }},
    };
    for (const auto &[name, send] : cases) {
        SCOPED_TRACE(name);
        LogCapture logs;
        EXPECT_EQ(QCoro::waitFor(completes(send())), Outcome::threw);
        // Each refusal logs exactly one line starting "ERROR: send".
        EXPECT_EQ(logs.countStartingWith(QStringLiteral("ERROR: send")), 1);
    }
    // The catcher must have seen no request at all, so every check runs before the POST.
    EXPECT_TRUE(catcher.requests.isEmpty());
}

} // namespace
} // namespace corvane
