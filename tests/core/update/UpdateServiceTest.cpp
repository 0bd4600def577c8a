/*
 * Exercises UpdateService against a local HttpCatcher. Each test sets the catcher's canned status
 * and body before a call, runs the coroutine to completion with QCoro::waitFor, then inspects the
 * result, the recorded requests and the log lines captured under the "UpdateService" category.
 * Several cases run in sequence on one fixture, so each call sees the answer set just before it.
 */
#include "HttpCatcher.h"
#include "TestSupport.h"

#include "network/UpdateService.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::LogCapture;

// network and server are declared before service because service is built from them in its
// initializer; dir comes before path for the same reason.
class UpdateServiceTest : public ::testing::Test {
protected:
    QNetworkAccessManager network;
    test::HttpCatcher server;
    UpdateService service{network, server.address()};
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("update.zip"));
    LogCapture logs{QStringLiteral("UpdateService")};
};

TEST_F(UpdateServiceTest, VersionAnswersThatAreNotAnObjectOr200GiveNothing)
{
    // A JSON array with status 200 still fails, and the logged reason mentions "object".
    server.answer.status = 200;
    server.answer.body = "[1,2]";
    EXPECT_FALSE(QCoro::waitFor(service.checkVersion()));
    EXPECT_TRUE(logs.firstStartingWith(QStringLiteral("checkVersion failed: ")).contains(QStringLiteral("object")));

    server.answer.status = 404;
    server.answer.body = "{}";
    EXPECT_FALSE(QCoro::waitFor(service.checkVersion()));
    EXPECT_TRUE(logs.contains(QStringLiteral("checkVersion: HTTP 404")));

    server.answer.status = 200;
    server.answer.body = R"({"status":"ok","version":"2.0"})";
    const auto answer = QCoro::waitFor(service.checkVersion());
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["version"], "2.0");
    ASSERT_FALSE(server.requests.isEmpty());
    // The version check goes to /version and asks the server to close the connection.
    EXPECT_EQ(server.requests.last().target, "/version");
    EXPECT_EQ(server.requests.last().header("Connection"), "close");
}

TEST_F(UpdateServiceTest, DownloadWritesTheBodyOnlyFor200)
{
    server.answer.status = 404;
    server.answer.body = "no release";
    EXPECT_FALSE(QCoro::waitFor(service.downloadUpdate(path, {})));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(logs.contains(QStringLiteral("downloadUpdate: HTTP 404")));

    server.answer.status = 200;
    // An empty 200 body still produces a file, zero bytes long, and returns its path.
    server.answer.body = "";
    EXPECT_EQ(QCoro::waitFor(service.downloadUpdate(path, {})), path);
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(QFileInfo(path).size(), 0);
    EXPECT_EQ(server.requests.last().target, "/download/latest");

    server.answer.status = 200;
    server.answer.body = QByteArray(5000, 'z');
    qint64 lastReceived = 0;
    qint64 lastTotal = 0;
    // The progress callback's last call reports 5000 of 5000 bytes.
    EXPECT_EQ(QCoro::waitFor(service.downloadUpdate(path,
                                                    [&](qint64 received, qint64 total) {
                                                        lastReceived = received;
                                                        lastTotal = total;
                                                    })),
              path);
    EXPECT_EQ(lastReceived, 5000);
    EXPECT_EQ(lastTotal, 5000);
    EXPECT_EQ(QFileInfo(path).size(), 5000);

    // More than the signed size is cut off as a failure.
    EXPECT_FALSE(QCoro::waitFor(service.downloadUpdate(path, {}, 100)));
    EXPECT_TRUE(logs.contains(QStringLiteral("downloadUpdate failed: the archive is larger than announced")));
}

} // namespace
} // namespace corvane
