// ConsoleServer: the management window as a web page on 127.0.0.1.
//
// Serves the page and a small JSON interface over the main dialog, the
// login settings dialog, the run-log viewer and the language menu. Every
// request must carry the console's cookie, or the token (the "token" query
// parameter or the X-Console-Token header); any other request is answered
// 403. The page gets the cookie by being opened once with the token or with
// a one-time code ("/?token=..." or "/?code=..."): the answer sets it
// (HttpOnly, SameSite=Strict, Path=/) and its page sends the browser on to
// "/", so the page's own address and requests carry no secret. The cookie
// counts only in requests of the console's own page (by their Origin and
// Sec-Fetch-Site headers), not of other pages on 127.0.0.1. Requests run
// on the HTTP library's threads and are serialised by one lock, so the
// dialogs see one request at a time.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/settings_store.h"
#include "console/admin_page.h"
#include "console/log_viewer.h"
#include "console/login_settings_dialog.h"
#include "console/main_dialog.h"
#include "console/one_time_code.h"
#include "console/status_history.h"

namespace httplib {
class Server;
class Request;
class Response;
}  // namespace httplib

struct ConsoleOptions {
  std::string settings_path;
  std::string user_settings_path;
  ServiceLayout layout;            // the installation root
  uint16_t port = 0;               // 0: any free port
  bool upgrade_restart = false;    // start the server as soon as the console is up
  bool start_application = false;  // the same, in application mode whatever was stored
  // Kept from the console process this one replaced (an upgrade): empty
  // makes new ones.
  std::string token;
  std::string cookie;
  // What an upgrade installed by the in-process server does to bring up the
  // new program (called on a server thread); without it the new program
  // waits for the console's next start.
  std::function<void()> on_upgrade;
};

class ConsoleServer {
 public:
  // The panel's sentences are kept as text keys with their argument and put
  // into words per request, so a language switch shows at once.
  struct PanelText {
    const char* key;
    std::string arg;  // fills the key's %s; empty when it has none
  };
  ConsoleServer(const ConsoleOptions& options, Systemctl systemctl = RunSystemctl);
  ~ConsoleServer();

  // Binds 127.0.0.1 and opens the main dialog. False when the port is taken.
  bool Bind();
  // Serves until Shutdown (blocks; run it on a thread of its own).
  void Serve();
  // Stops serving, closes the main dialog (an in-process server stops, the
  // run mode is stored).
  void Shutdown();

  uint16_t Port() const { return port_; }
  const std::string& Token() const { return token_; }
  // The cookie's value, for the console process that takes over after an upgrade.
  const std::string& CookieSecret() const { return cookie_; }
  // The address the console prints: reusable, for the operator to copy.
  std::string Address() const;
  // The address for a browser the console opens itself: a new one-time
  // code, which voids any earlier one.
  std::string OneTimeAddress();
  // The cookie's name; it holds the port, so consoles on other ports of
  // 127.0.0.1 (which share the browser's cookies) keep theirs.
  std::string CookieName() const;
  // The main dialog's status line.
  std::string StatusText();

 private:
  void Routes();
  bool Authorised(const httplib::Request& request) const;
  // Whether a request that carries the cookie comes from the console's own
  // page. Every program on 127.0.0.1, whatever its port, is the same site
  // to a browser, which sends a SameSite=Strict cookie with its pages'
  // requests too; a page of another local user must not act through it.
  bool FromThePage(const httplib::Request& request) const;
  // "/?token=..." or "/?code=...": sets the cookie and answers a page that
  // moves on to "/", or refuses.
  void ExchangeForCookie(const httplib::Request& request, httplib::Response& response);
  std::string StateJson();
  // The status panel: a sample of the server every kSampleSeconds on a
  // thread of its own, kept for the charts.
  static constexpr int kSampleSeconds = 2;
  void SampleLoop();
  void TakeSample();
  std::string StatusPanelJson();

  ConsoleOptions options_;
  SettingsStore store_;
  SettingsStore user_store_;
  RunLog run_log_;
  MainDialog main_;
  LoginSettingsDialog login_;
  LogViewer log_viewer_;
  LogView log_view_;
  AdministrationPage admin_;  // its own lock: not under the dialogs' lock_
  std::unique_ptr<httplib::Server> http_;
  std::mutex lock_;
  std::string token_;
  std::string cookie_;  // the cookie's value: a secret of its own, not the token
  std::mutex code_lock_;
  OneTimeCode code_;
  uint16_t port_ = 0;
  bool closed_ = false;

  std::mutex panel_lock_;  // guards the members below
  StatusHistory history_;
  PanelText panel_source_{nullptr, ""};   // where the figures come from
  std::vector<PanelText> panel_problem_;  // why there are none now; empty while there are
  bool sampling_ = false;
  std::condition_variable sampler_wake_;
  std::thread sampler_;
};
