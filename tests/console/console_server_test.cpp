// The console's web server: the token on every request.
#include "console/console_server.h"

#include <httplib.h>

#include <thread>

#include "console_fixture.h"

namespace {

class ConsoleServerTest : public ConsoleFixture {};

TEST_F(ConsoleServerTest, EveryRequestNeedsTheToken) {
  ConsoleOptions options;
  options.settings_path = store_.path();
  options.user_settings_path = (dir_ / "user.json").string();
  options.layout.root = (dir_ / "root").string();
  ConsoleServer console(options);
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
      {"/?token=" + token, {}, 200},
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

}  // namespace
