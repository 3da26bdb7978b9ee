/*
 * Checks the terminal's WSS connection to a box against fake TLS peers whose certificates a test
 * CA issues. Each route maps the box host name on port 443 to a loopback port, so the client
 * reaches the local peer but still verifies the certificate against the real name. The first test
 * drives open, input and close through the fixture's calls. The other tests call connect_websocket
 * directly: a wrong name, an unknown issuer or no test CA gives failed, and a silent peer gives
 * timeout.
 */
#include <future>

#include "box_fixture.hpp"
#include "net/websocket_client.hpp"
#include "support/fake_ws_peer.hpp"
#include "support/test_ca.hpp"

namespace vorn::test {
namespace {

// The certificates are issued for this one name, so a peer passes the name check only when it
// presents exactly this host.
const std::string kHost = "code-0123456789.box.example.org";

// Stands in for the box's HTTP API. It answers pty id pty_1 and ticket t, which are the values
// request_to puts in its URL; any other call gets 404.
FakeWsPeer::HttpAnswer pty_answer(const std::string& method, const std::string& target, const HttpHeaders&,
                                  const std::string&) {
  if (method == "POST" && target == "/api/pty") return {200, R"({"data":{"id":"pty_1"}})"};
  if (method == "POST" && target.ends_with("/connect-token")) return {200, R"({"data":{"ticket":"t"}})"};
  return {404, "{}"};
}

// Echoes text frames until the client closes.
void echo(WsPeerConnection& p) {
  while (auto frame = p.read())
    if (frame->text) p.send_text("echo " + frame->data);
}

class BoxTlsTest : public BoxTest {
 protected:
  TestCa ca;

  // A null ca_pem leaves verification to the system trust store.
  WebSocketRequest request_to(std::uint16_t port, std::optional<std::string> ca_pem) {
    return WebSocketRequest{.url = "wss://" + kHost + "/api/pty/pty_1/connect?ticket=t",
                            .routes = {{kHost, 443, "127.0.0.1", port}},
                            .ca_pem = std::move(ca_pem),
                            .connect_limit = std::chrono::seconds(5)};
  }
};

TEST_F(BoxTlsTest, TheTerminalOverWssChecksTheBoxCertificate) {
  // In accept mode with pty_answer, this one peer serves both the HTTP calls and the WebSocket
  // upgrade on the same TLS port.
  FakeWsPeer box(echo, ca.issue(kHost), FakeWsPeer::Mode::accept, pty_answer);
  // The HTTP client gets the same route and CA, so the session lookup and the pty calls reach the
  // fake peer.
  use_client(HttpClient::Options{.routes = {{kHost, 443, "127.0.0.1", box.port()}}, .ca_pem = ca.cert_pem()});
  serve_session(kPid, session_answer("https://" + kHost, "https://preview-0123456789.box.example.org"));
  auto term = call("box_pty_open", {{"pid", kPid}});
  ASSERT_TRUE(term) << rejected(term);
  ASSERT_TRUE(call("box_pty_input", {{"termId", *term}, {"data", "hi"}}));
  ASSERT_TRUE(wait_events("box-pty", 1));
  EXPECT_EQ(payloads("box-pty")[0]["data"], "echo hi");
  ASSERT_EQ(box.upgrades().size(), 1u);
  // The upgrade carried the real host name, although the socket went to 127.0.0.1.
  EXPECT_EQ(find_header(box.upgrades()[0].headers, "host"), kHost);
  // Closing produces one more box-pty event, which brings the count to 2.
  ASSERT_TRUE(call("box_pty_close", {{"termId", *term}}));
  ASSERT_TRUE(wait_events("box-pty", 2));
}

TEST_F(BoxTlsTest, ConnectorRefusesAnotherNameAndAnUnknownIssuer) {
  FakeWsPeer right(echo, ca.issue(kHost));
  // Issued by the trusted CA but for another host, so only the name check can refuse it.
  FakeWsPeer wrong(echo, ca.issue("code-0123456789.elsewhere.example.org"));
  // The client is never told about this CA, so its certificate for the right name fails on the
  // issuer.
  TestCa stranger;
  FakeWsPeer unknown(echo, stranger.issue(kHost));

  auto good = connect_websocket(request_to(right.port(), ca.cert_pem()));
  ASSERT_TRUE(good) << good.error().detail;
  for (auto* refused : {&wrong, &unknown}) {
    auto r = connect_websocket(request_to(refused->port(), ca.cert_pem()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, WebSocketFailure::failed);
    EXPECT_TRUE(refused->upgrades().empty());  // no request went out
  }
  // Without the test CA the system's trust store is used, which knows nothing of it.
  auto untrusted = connect_websocket(request_to(right.port(), std::nullopt));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, WebSocketFailure::failed);
}

TEST_F(BoxTlsTest, ConnectorTimesOutOnAPeerThatNeverUpgrades) {
  // never_answer accepts the connection but never replies to the upgrade, so only connect_limit
  // ends the attempt.
  FakeWsPeer silent([](WsPeerConnection&) {}, ca.issue(kHost), FakeWsPeer::Mode::never_answer);
  auto request = request_to(silent.port(), ca.cert_pem());
  request.connect_limit = std::chrono::milliseconds(500);
  auto r = connect_websocket(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WebSocketFailure::timeout);
}

}  // namespace
}  // namespace vorn::test
