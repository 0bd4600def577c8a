// Reading "--relay host:port" and building the addresses requests go to.
#include "network/RelayAddress.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(RelayAddress, ParsesHostAndPortOrRefuses)
{
    // A host given without a port takes the port fromBuild reports, so no number is fixed here.
    const quint16 buildPort = RelayAddress::fromBuild().port;
    // Cases cover trimming of surrounding spaces, bracketed IPv6 whose brackets are dropped from
    // host, a missing port taking the build port, and refusals for an empty host or port, ports 0
    // and 65536 outside 1 to 65535, non-digits, unbracketed IPv6 with a port, trailing text after
    // brackets, and a slash in the host.
    const struct {
        const char *text;
        std::optional<std::pair<QString, quint16>> expected;
    } cases[] = {
        {"relay.example:4000", std::pair{QStringLiteral("relay.example"), quint16(4000)}},
        {" 127.0.0.1:1 ", std::pair{QStringLiteral("127.0.0.1"), quint16(1)}},
        {"[::1]:65535", std::pair{QStringLiteral("::1"), quint16(65535)}},
        {"relay.example", std::pair{QStringLiteral("relay.example"), buildPort}},
        {"[::1]", std::pair{QStringLiteral("::1"), buildPort}},
        {"", std::nullopt},
        {":3000", std::nullopt},
        {"host:", std::nullopt},
        {"host:0", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:12ab", std::nullopt},
        {"::1:3000", std::nullopt},
        {"[::1]x", std::nullopt},
        {"host/path:3000", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = RelayAddress::parse(QString::fromUtf8(c.text));
        ASSERT_EQ(address.has_value(), c.expected.has_value());
        if (address) {
            EXPECT_EQ(address->host, c.expected->first);
            EXPECT_EQ(address->port, c.expected->second);
            // toString must give text parse accepts with the same host, so an IPv6 host must be
            // written back in brackets.
            EXPECT_EQ(RelayAddress::parse(address->toString())->host, address->host);
        }
    }
}

TEST(RelayAddress, BuildsTheUrlsAndTheTargetThatIsSigned)
{
    const RelayAddress address{QStringLiteral("::1"), 4000};
    // httpUrl puts brackets back around an IPv6 host.
    EXPECT_EQ(address.httpUrl(QStringLiteral("/identity/ab12cd34")).toString(),
              "http://[::1]:4000/identity/ab12cd34");
    const QUrl ws = address.webSocketUrl(QStringLiteral("/ws?user_id=ab12cd34"));
    EXPECT_EQ(ws.toString(), "ws://[::1]:4000/ws?user_id=ab12cd34");
    // requestTarget gives only the path and query, without scheme, host or port.
    EXPECT_EQ(requestTarget(ws), "/ws?user_id=ab12cd34");
    // What the HTTP stack puts on the wire for a path with dot segments.
    EXPECT_EQ(requestTarget(address.httpUrl(QStringLiteral("/identity/../register"))), "/register");
    // Dot segments are resolved and a space is percent-encoded, as the target goes on the wire.
    EXPECT_EQ(requestTarget(address.httpUrl(QStringLiteral("/identity/a b"))), "/identity/a%20b");
}

} // namespace
} // namespace corvane
