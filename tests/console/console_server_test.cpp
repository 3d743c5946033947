// The console's web server: the token, a one-time code or the cookie they
// are exchanged for on every request.
#include "console/console_server.h"

#include <httplib.h>

#include <cstring>
#include <thread>

#include "console_fixture.h"

namespace {

class ConsoleServerTest : public ConsoleFixture {
 protected:
  ConsoleOptions Options() {
    ConsoleOptions options;
    options.settings_path = store_.path();
    options.user_settings_path = (dir_ / "user.json").string();
    options.layout.root = (dir_ / "root").string();
    return options;
  }
};

// A console serving on a thread of its own for the test's length.
struct ServingConsole {
  explicit ServingConsole(const ConsoleOptions& options) : console(options) {
    EXPECT_TRUE(console.Bind());
    serving = std::thread([this] { console.Serve(); });
  }
  ~ServingConsole() {
    console.Shutdown();
    serving.join();
  }
  ConsoleServer console;
  std::thread serving;
};

// The path and query of one of the console's addresses.
std::string Target(const std::string& address) {
  return address.substr(address.find('/', strlen("http://")));
}

TEST_F(ConsoleServerTest, EveryRequestNeedsTheToken) {
  ConsoleServer console(Options());
  ASSERT_TRUE(console.Bind());
  std::thread serving([&console] { console.Serve(); });
  httplib::Client client("127.0.0.1", console.Port());
  const std::string token = console.Token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(console.Address(), "http://127.0.0.1:" + std::to_string(console.Port()) + "/?token=" + token);

  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"/", {}, 403},
      {"/?token=wrong", {}, 403},
      {"/?token=" + token.substr(0, 31), {}, 403},
      {"/api/state", {}, 403},
      {"/api/state", {{"X-Console-Token", "x" + token.substr(1)}}, 403},
      // The page's address with the token is exchanged for the cookie.
      {"/?token=" + token, {}, 200},
      {"/?code=" + token, {}, 403},
      {"/api/state", {{"X-Console-Token", token}}, 200},
      {"/api/log?token=" + token, {}, 200},
  };
  for (const Case& c : cases) {
    auto result = client.Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(result) << c.path;
    EXPECT_EQ(result->status, c.status) << c.path;
  }
  auto refused = client.Post("/api/login/save", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto malformed = client.Post("/api/mode", {{"X-Console-Token", token}}, "not json", "application/json");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);

  console.Shutdown();
  serving.join();
}

// The printed address and the browser's one-time address both end in the
// cookie; the code opens once, the token as often as the operator pastes it.
TEST_F(ConsoleServerTest, AddressesAreExchangedForAPrivateCookie) {
  ServingConsole serving(Options());
  ConsoleServer& console = serving.console;
  httplib::Client client("127.0.0.1", console.Port());
  const std::string once = console.OneTimeAddress();
  ASSERT_EQ(once.rfind("http://127.0.0.1:" + std::to_string(console.Port()) + "/?code=", 0), 0u) << once;
  EXPECT_EQ(once.find(console.Token()), std::string::npos);

  auto opened = client.Get(Target(once).c_str());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  EXPECT_NE(opened->body.find("<meta http-equiv=\"refresh\" content=\"0;url=/\">"), std::string::npos)
      << "the browser moves on to the address without a secret";
  const std::string set_cookie = opened->get_header_value("Set-Cookie");
  const std::string name = "kmap_console_" + std::to_string(console.Port());
  ASSERT_EQ(set_cookie.rfind(name + "=", 0), 0u) << set_cookie;
  const std::string value = set_cookie.substr(name.size() + 1, set_cookie.find(';') - name.size() - 1);
  EXPECT_EQ(value.size(), 32u);
  EXPECT_NE(value, console.Token()) << "the cookie is a secret of its own";
  for (const char* attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/"})
    EXPECT_NE(set_cookie.find(attribute), std::string::npos) << attribute << " in " << set_cookie;

  auto again = client.Get(Target(once).c_str());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403) << "a code opens once";
  EXPECT_TRUE(again->get_header_value("Set-Cookie").empty());

  auto pasted = client.Get(Target(console.Address()).c_str());
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->status, 200);
  EXPECT_EQ(pasted->get_header_value("Set-Cookie"), set_cookie);
  EXPECT_EQ(client.Get(Target(console.Address()).c_str())->get_header_value("Set-Cookie"), set_cookie)
      << "the printed address opens every time";

  // A new code voids the one not yet used.
  const std::string first = console.OneTimeAddress();
  const std::string second = console.OneTimeAddress();
  EXPECT_EQ(client.Get(Target(first).c_str())->status, 403);
  EXPECT_EQ(client.Get(Target(second).c_str())->status, 200);

  const std::string cookie = name + "=" + value;
  const std::string own = "http://127.0.0.1:" + std::to_string(console.Port());
  struct Case {
    std::string path;
    std::string cookie;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"/", cookie, {}, 200},
      {"/api/state", cookie, {}, 200},
      {"/api/state", "other=1; " + cookie + "; more=2", {}, 200},
      {"/api/state", name + "=" + console.Token(), {}, 403},
      {"/api/state", name + "=" + value.substr(1), {}, 403},
      {"/api/state", "kmap_console_1=" + value, {}, 403},
      {"/api/state", "", {}, 403},
      // A code opens the page only, never an interface call.
      {Target(console.OneTimeAddress()).replace(0, 1, "/api/state"), "", {}, 403},
      // The cookie counts for the console's own page only: a browser sends
      // it with the requests of any page on 127.0.0.1.
      {"/api/state", cookie, {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"/", cookie, {{"Sec-Fetch-Site", "none"}}, 200},
      {"/api/state", cookie, {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"/api/state", cookie, {{"Origin", "null"}}, 403},
      {"/api/state", cookie, {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"/api/state", cookie, {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"/", cookie, {{"Sec-Fetch-Site", "same-site"}}, 403},
      // The token is no cookie: whoever shows it knows it.
      {"/api/state", "", {{"X-Console-Token", console.Token()}, {"Origin", "http://127.0.0.1:1"}}, 200},
  };
  for (const Case& c : cases) {
    httplib::Headers headers = c.headers;
    if (!c.cookie.empty()) headers.emplace("Cookie", c.cookie);
    auto result = client.Get(c.path.c_str(), headers);
    ASSERT_TRUE(result) << c.path;
    EXPECT_EQ(result->status, c.status)
        << c.path << " with " << c.cookie << " and " << headers.size() << " headers";
  }
  auto foreign = client.Post("/api/mode", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}},
                             "{\"mode\":1}", "text/plain");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  auto state = client.Get("/api/state", {{"Cookie", cookie}});
  ASSERT_TRUE(state);
  EXPECT_NE(state->body.find("\"run_mode\":0"), std::string::npos) << state->body;
}

}  // namespace
