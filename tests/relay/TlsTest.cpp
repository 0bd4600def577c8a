// HTTPS and WSS on the relay's one port, with certificates made for the test.
#include "RelayFixture.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>

namespace corvane::relay::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A self-signed certificate for 127.0.0.1, made with the openssl tool.
void makeCertificate(const std::filesystem::path &dir, const std::string &name)
{
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                                " -keyout " + (dir / (name + ".key")).string() +
                                " -out " + (dir / (name + ".pem")).string() + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
}

// A client that trusts exactly one certificate and checks the relay's name.
class TlsClient {
public:
    // Only the one file is loaded as a trust anchor, so a self-signed certificate is trusted
    // exactly when it is that file, and `verify_peer` makes the handshake fail otherwise.
    explicit TlsClient(const std::filesystem::path &trusted) : tls_(ssl::context::tls_client)
    {
        tls_.load_verify_file(trusted.string());
        tls_.set_verify_mode(ssl::verify_peer);
    }

    std::unique_ptr<TlsStream> open(unsigned short port)
    {
        auto stream = std::make_unique<TlsStream>(io_, tls_);
        // The name check is set on each stream before its handshake; for an IP literal it matches
        // the certificate's IP subjectAltName.
        stream->set_verify_callback(ssl::host_name_verification("127.0.0.1"));
        // The TCP connect goes to the lowest layer under TLS and must finish before the TLS
        // handshake starts.
        beast::get_lowest_layer(*stream).connect({asio::ip::make_address("127.0.0.1"), port});
        stream->handshake(ssl::stream_base::client);
        return stream;
    }

    HttpResult request(unsigned short port, const std::string &method, const std::string &target,
                       const std::string &body = "", const Headers &headers = {})
    {
        // Each request gets a fresh TLS connection, dropped without a TLS shutdown when `stream`
        // goes out of scope after the response is read.
        auto stream = open(port);
        // 11 is HTTP/1.1.
        http::request<http::string_body> request{http::string_to_verb(method), target, 11};
        request.set(http::field::host, "127.0.0.1");
        for (const auto &[name, value] : headers) {
            request.set(name, value);
        }
        request.body() = body;
        // Sets Content-Length from the body, so the relay knows where a POST body ends.
        request.prepare_payload();
        http::write(*stream, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(*stream, buffer, response);
        // Response headers are not copied; `headers` of the result stays empty.
        return {static_cast<int>(response.result_int()), response.body(), {}};
    }

    HttpResult signedRequest(unsigned short port, const TestUser &user, const std::string &method,
                             const std::string &target, const std::string &body = "")
    {
        // The signature is over the same method, target and body that are sent.
        return request(port, method, target, body, user.sign(method, target, body));
    }

    std::unique_ptr<websocket::stream<TlsStream>> webSocket(unsigned short port, const TestUser &user)
    {
        // Two round trips: a signed HTTPS GET fetches a challenge, which then goes into the
        // upgrade target that is signed in turn. `get<std::string>()` throws when the answer has
        // no string `challenge`.
        auto challenge = signedRequest(port, user, "GET", "/ws/challenge").json()["challenge"].get<std::string>();
        const std::string target = "/ws?user_id=" + user.userId + "&challenge=" + challenge;
        // The TLS stream is already connected and handshaken; it is moved into the WebSocket
        // stream, and the emptied one from `open` is discarded.
        auto ws = std::make_unique<websocket::stream<TlsStream>>(std::move(*open(port)));
        // The decorator adds the authentication headers to the upgrade request; they are signed
        // once, here, over the exact target with an empty body.
        ws->set_option(websocket::stream_base::decorator([headers = user.sign("GET", target, "")](auto &request) {
            for (const auto &[name, value] : headers) {
                request.set(name, value);
            }
        }));
        ws->handshake("127.0.0.1", target);
        return ws;
    }

private:
    // Streams handed out by `open` and `webSocket` use `io_` and `tls_`, so the client must
    // outlive them.
    asio::io_context io_;
    ssl::context tls_;
};

// Two certificates: "relay" is served by the relay, "other" only gives a client that trusts the
// wrong one.
class TlsTest : public RelayTest {
protected:
    void SetUp() override
    {
        makeCertificate(dir_.path(), "relay");
        makeCertificate(dir_.path(), "other");
        startRelay({"--tls-cert", (dir_.path() / "relay.pem").string(), "--tls-key",
                    (dir_.path() / "relay.key").string()});
    }
};

TEST_F(TlsTest, HttpsAndWssCarryTheWholeExchange)
{
    TlsClient client(dir_.path() / "relay.pem");
    EXPECT_EQ(client.request(port(), "GET", "/health").status, 200);

    TestUser alice = TestUser::make();
    TestUser bob = TestUser::make();
    for (const auto *user : {&alice, &bob}) {
        Json body = {{"user_id", user->userId}, {"x25519_public_key", user->x25519},
                     {"ed25519_public_key", user->ed25519}};
        ASSERT_EQ(client.signedRequest(port(), *user, "POST", "/register/identity", body.dump()).status, 200);
    }
    // Bob's socket is open before Alice sends, so the message is delivered on it.
    auto socket = client.webSocket(port(), bob);
    ASSERT_EQ(client.signedRequest(port(), alice, "POST", "/send", textMessage(alice, bob, "t1").toJson().dump()).status,
              200);
    beast::flat_buffer buffer;
    // One frame is read; it carries the message with id "t1".
    socket->read(buffer);
    EXPECT_EQ(Json::parse(beast::buffers_to_string(buffer.data()))["id"], "t1");
}

TEST_F(TlsTest, ARelayWithAnotherCertificateOrNoTlsIsRefused)
{
    TlsClient pinnedElsewhere(dir_.path() / "other.pem");
    // "other.pem" does not vouch for the relay's certificate, so verification fails during the
    // handshake and Asio throws `system_error`.
    EXPECT_THROW(pinnedElsewhere.request(port(), "GET", "/health"), boost::system::system_error);
    // Plain HTTP on the TLS port gets no HTTP answer.
    EXPECT_EQ(rawExchange(port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n").find("200 OK"), std::string::npos);
}

} // namespace
} // namespace corvane::relay::test
