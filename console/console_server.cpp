#include "console/console_server.h"

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "config/run_log_settings.h"
#include "config/setting_values.h"
#include "console/console_assets.h"
#include "console/console_token.h"
#include "console/language_menu.h"
#include "host/build_info.h"
#include "host/process_figures.h"
#include "host/server.h"
#include "i18n/localization.h"
#include "i18n/localization_table.h"

using nlohmann::json;

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kOpeningPage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=/\">"
    "<title>KMapService console</title></head>\n"
    "<body><p><a href=\"/\">Open the console</a></p></body></html>\n";

// No answer, or a null one, gives nullopt. A value that is not a boolean makes get<bool> throw,
// which the exception handler turns into a 400.
Answer AnswerOf(const json& body) {
  if (!body.contains("answer") || body["answer"].is_null()) return std::nullopt;
  return body["answer"].get<bool>();
}

json ReplyJson(const DialogReply& reply) {
  return {
      {"ask", reply.ask}, {"message", reply.message}, {"offer_delete_settings", reply.offer_delete_settings}};
}

json ViewJson(const LogView& view) {
  return {{"path", view.path}, {"size_line", view.size_line}, {"text", view.text}, {"page", view.page}};
}

json EntryJson(const MachineEntryText& entry) {
  return {{"name", entry.name}, {"address", entry.address}, {"machine_code", entry.machine_code}};
}

// A missing field reads as empty text.
MachineEntryText EntryOf(const json& value) {
  return {value.value("name", ""), value.value("address", ""), value.value("machine_code", "")};
}

json FormJson(const LoginSettingsForm& form) {
  json list = json::array();
  for (const MachineEntryText& entry : form.allow_list) list.push_back(EntryJson(entry));
  return {{"password", form.password},
          {"port", form.port},
          {"remote_allowed", form.remote_allowed},
          {"allow_list_only", form.allow_list_only},
          {"allow_list", list},
          {"readonly_password", form.readonly_password},
          {"readonly_realtime", form.readonly_realtime}};
}

// A missing "port" makes at() throw, which is answered 400 by the exception handler; every other
// field falls back to a default.
LoginSettingsForm FormOf(const json& body) {
  LoginSettingsForm form;
  form.password = body.value("password", "");
  // strtoll reads the leading digits: "8080" gives 8080, "80x" gives 80 and "abc" gives 0. A port
  // that is neither an integer nor text keeps the form's own value.
  const json& port = body.at("port");
  // The port field is text on the page: anything that is not a number is out of range.
  if (port.is_number_integer())
    form.port = port.get<int64_t>();
  else if (port.is_string())
    form.port = std::strtoll(port.get<std::string>().c_str(), nullptr, 10);
  form.remote_allowed = body.value("remote_allowed", false);
  form.allow_list_only = body.value("allow_list_only", false);
  for (const json& entry : body.value("allow_list", json::array())) form.allow_list.push_back(EntryOf(entry));
  form.list_changed = body.value("list_changed", false);
  form.readonly_dialog_ok = body.value("readonly_dialog_ok", false);
  form.readonly_realtime_changed = body.value("readonly_realtime_changed", false);
  form.readonly_password = body.value("readonly_password", "");
  form.readonly_realtime = body.value("readonly_realtime", false);
  return form;
}

// Example: build 3.2.1 gives the product text followed by " -- V3.2.1".
std::string Title() {
  char title[256];
  const BuildInfo& build = ThisBuild();
  snprintf(title, sizeof title, "%s -- V%d.%d.%d%s", Text("UTF8_KARROWMAP_ENTERPRISE_SRV").c_str(),
           build.major, build.minor, build.patch, "");
  return title;
}

// Wall-clock seconds since the epoch, with the fraction kept.
double SecondsNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The in-process server's figures; the memory is this process's, which
// holds the server and the console.
StatusSample SampleOf(Server& server) {
  const ServerFigures figures = server.Figures();
  StatusSample sample;
  sample.time = SecondsNow();
  sample.connections = figures.connections;
  sample.administrators = figures.administrator_sessions;
  sample.anonymous = figures.anonymous_sessions;
  sample.users = figures.user_sessions;
  sample.tiles_total = figures.tiles_served;
  sample.logins_total = server.LoginsTotal();
  sample.database_status = figures.database_status;
  sample.memory_bytes = ReadProcessFigures().resident_bytes;
  return sample;
}

// A point without a logins rate is sent as JSON null rather than zero.
json PointJson(const StatusPoint& point) {
  const StatusSample& s = point.sample;
  return {{"time", point.time},
          {"connections", s.connections},
          {"administrators", s.administrators},
          {"anonymous", s.anonymous},
          {"users", s.users},
          {"tiles_per_second", point.tiles_per_second},
          {"logins_per_second", point.logins_per_second ? json(*point.logins_per_second) : json(nullptr)},
          {"database", s.database_status},
          {"memory_bytes", s.memory_bytes}};
}

// Maps every key of the localization table to its text in the current language, so the page can
// get all its words from one request.
json TextsJson() {
  json texts = json::object();
  for (const LocalizationEntry& entry : LocalizationTable()) texts[entry.key] = Text(entry.key);
  return texts;
}

}  // namespace

// Members start in declaration order, which this list follows: run_log_ reads store_, and main_
// needs store_ and run_log_ first. Token and cookie are made by separate calls, so a fresh
// console's cookie value differs from its token. Values carried over an upgrade are kept as they
// are.
ConsoleServer::ConsoleServer(const ConsoleOptions& options, Systemctl systemctl)
    : options_(options),
      store_(options.settings_path),
      user_store_(options.user_settings_path),
      run_log_(LoadRunLogSettings(store_)),
      main_(store_, ServiceControl(store_, options.layout, std::move(systemctl)), &run_log_),
      login_(store_),
      log_viewer_(store_, &run_log_),
      admin_(store_),
      http_(std::make_unique<httplib::Server>()),
      token_(options.token.empty() ? MakeConsoleToken() : options.token),
      cookie_(options.cookie.empty() ? MakeConsoleToken() : options.cookie) {
  if (options_.on_upgrade) main_.SetUpgradeHandler(options_.on_upgrade);
}

// Shutdown can run twice: the join checks joinable, and closed_ keeps the main dialog from closing
// again.
ConsoleServer::~ConsoleServer() {
  Shutdown();
}

std::string ConsoleServer::Address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

// code_ is also redeemed on the HTTP threads, hence code_lock_ around the issue.
std::string ConsoleServer::OneTimeAddress() {
  std::lock_guard<std::mutex> guard(code_lock_);
  return "http://127.0.0.1:" + std::to_string(port_) + "/?code=" + code_.Issue(OneTimeCode::Clock::now());
}

std::string ConsoleServer::CookieName() const {
  return "kmap_console_" + std::to_string(port_);
}

bool ConsoleServer::FromThePage(const httplib::Request& request) const {
  // A browser names where a request comes from: "same-origin" for the
  // page's own requests, "none" for an address the user typed or opened.
  if (request.has_header("Sec-Fetch-Site")) {
    const std::string site = request.get_header_value("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return false;
  }
  return !request.has_header("Origin") ||
         request.get_header_value("Origin") == "http://127.0.0.1:" + std::to_string(port_);
}

// A matching cookie decides alone: if FromThePage refuses the request, a token in it is not tried.
// Without the cookie, a "token" parameter is checked before the X-Console-Token header, so a wrong
// parameter fails even when the header is right.
bool ConsoleServer::Authorised(const httplib::Request& request) const {
  if (TokenMatches(cookie_, CookieValue(request.get_header_value("Cookie"), CookieName())))
    return FromThePage(request);
  if (request.has_param("token")) return TokenMatches(token_, request.get_param_value("token"));
  return TokenMatches(token_, request.get_header_value("X-Console-Token"));
}

// The token is tried first. A code is redeemed only when the token is absent or wrong, so a valid
// token leaves the outstanding code unspent.
void ConsoleServer::ExchangeForCookie(const httplib::Request& request, httplib::Response& response) {
  bool valid = request.has_param("token") && TokenMatches(token_, request.get_param_value("token"));
  if (!valid && request.has_param("code")) {
    std::lock_guard<std::mutex> guard(code_lock_);
    valid = code_.Redeem(request.get_param_value("code"), OneTimeCode::Clock::now());
  }
  if (!valid) {
    response.status = 403;
    response.set_content("forbidden\n", "text/plain");
    return;
  }
  // No Max-Age: the cookie ends with the browser session; the console's
  // cookie value ends with the console.
  response.set_header("Set-Cookie", CookieName() + "=" + cookie_ + "; HttpOnly; SameSite=Strict; Path=/");
  // The browser moves on to "/" from this page rather than by an HTTP
  // redirect: when the console opened the browser, this request was started
  // by a local file, and a browser does not send a SameSite=Strict cookie
  // along a redirect chain that another site started; a navigation started
  // by this page is the console's own.
  response.set_header("Content-Security-Policy", "default-src 'none'");
  response.set_content(kOpeningPage, "text/html; charset=utf-8");
}

// The routes are set before binding, and nothing is answered until Serve calls listen_after_bind.
bool ConsoleServer::Bind() {
  SelectStoredLanguage(user_store_);
  Routes();
  // With a fixed port, bind_to_port only reports success or failure, so the port itself stands for
  // success. Otherwise bind_to_any_port returns the port it got, or -1.
  const int bound = options_.port ? (http_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1)
                                  : http_->bind_to_any_port("127.0.0.1");
  // On failure port_ stays 0, which later makes Shutdown skip closing a main dialog that was never
  // opened.
  if (bound <= 0) return false;
  port_ = uint16_t(bound);
  std::lock_guard<std::mutex> guard(lock_);
  // The first argument asks to start the server under either option; the second asks for
  // application mode.
  main_.Open(options_.upgrade_restart || options_.start_application, options_.start_application);
  {
    std::lock_guard<std::mutex> panel(panel_lock_);
    // Set before the thread starts, so its loop does not end at once.
    sampling_ = true;
  }
  sampler_ = std::thread(&ConsoleServer::SampleLoop, this);
  return true;
}

// Samples at once, then every kSampleSeconds. panel_lock_ is released around TakeSample, which
// takes lock_ and panel_lock_ itself. The wait ends early when Shutdown clears sampling_ and
// notifies.
void ConsoleServer::SampleLoop() {
  std::unique_lock<std::mutex> panel(panel_lock_);
  while (sampling_) {
    panel.unlock();
    TakeSample();
    panel.lock();
    sampler_wake_.wait_for(panel, std::chrono::seconds(kSampleSeconds), [this] { return !sampling_; });
  }
}

// lock_ is held only to read the mode and the in-process figures. The /metrics fetch, which may
// take up to a second to connect and two to read, runs without it, so requests are not held up.
// lock_ and panel_lock_ are never held together here.
void ConsoleServer::TakeSample() {
  std::optional<StatusSample> sample;
  PanelText source{nullptr, ""};
  std::vector<PanelText> problem;
  int32_t metrics_port = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (main_.RunMode() == MainDialog::kApplication) {
      source = {"UTF8_PANEL_FROM_CONSOLE", ""};
      if (Server* server = main_.InProcessServer()) {
        sample = SampleOf(*server);
      } else {
        problem.push_back({"UTF8_PANEL_NOT_RUNNING", ""});
        if (!main_.InProcessError().empty())
          problem.push_back({"UTF8_PANEL_START_FAILED", main_.InProcessError()});
      }
    } else {
      metrics_port = ReadInt(store_, "MetricsPort");
      source = {"UTF8_PANEL_FROM_METRICS", std::to_string(metrics_port)};
    }
  }
  // Only service mode gets here: application mode leaves either a sample or a problem.
  if (!sample && problem.empty()) {
    // The background service is another process: its figures are the ones
    // its own /metrics page shows, when it has one.
    if (metrics_port <= 0 || metrics_port > 65535) {
      source = {"UTF8_PANEL_FROM_SERVICE", ""};
      problem.push_back({"UTF8_PANEL_NO_METRICS_PORT", ""});
    } else {
      httplib::Client client("127.0.0.1", metrics_port);
      client.set_connection_timeout(1);
      client.set_read_timeout(2);
      httplib::Result answer = client.Get("/metrics");
      // A failed request, a status other than 200, or an empty result from SampleFromMetricsText
      // all leave sample empty.
      if (answer && answer->status == 200) sample = SampleFromMetricsText(answer->body, SecondsNow());
      if (!sample) {
        problem.push_back({"UTF8_PANEL_NO_ANSWER", ""});
        // A stored RunError of kRunErrorStartFailed adds the stored reason, or the unknown-error
        // text when that is empty.
        if (ReadInt(store_, "RunError") == ServerWorker::kRunErrorStartFailed) {
          const std::string reason = ReadText(store_, "RunErrorText");
          problem.push_back({"UTF8_PANEL_START_FAILED", reason.empty() ? Text("UTF8_UNKNOWN_ERR") : reason});
        }
      }
    }
  }
  std::lock_guard<std::mutex> panel(panel_lock_);
  panel_source_ = source;
  panel_problem_ = problem;
  // Each round adds either a sample or a break to the history.
  if (sample)
    history_.Add(*sample);
  else
    history_.Break();
}

namespace {

// The panel's sentences in the current language, one after another.
std::string InWords(const std::vector<ConsoleServer::PanelText>& sentences) {
  // A null key gives an empty sentence. Example: "not running" followed by "start failed" with
  // reason R gives both sentences joined by one space, with R in the second one's %s.
  std::string words;
  for (const ConsoleServer::PanelText& sentence : sentences) {
    if (!words.empty()) words += ' ';
    words += sentence.key == nullptr ? std::string() : Format(sentence.key, sentence.arg.c_str());
  }
  return words;
}

}  // namespace

// Read under panel_lock_ only. "now" is the newest point only while there is no problem; with a
// problem, the history is still sent but "now" is null.
std::string ConsoleServer::StatusPanelJson() {
  std::lock_guard<std::mutex> panel(panel_lock_);
  json points = json::array();
  for (const StatusPoint& point : history_.Points()) points.push_back(PointJson(point));
  const bool current = panel_problem_.empty() && !history_.Points().empty();
  const json now = current ? PointJson(history_.Points().back()) : json(nullptr);
  return json{{"source", InWords({panel_source_})},
              {"problem", InWords(panel_problem_)},
              {"now", now},
              {"window_seconds", StatusHistory::kWindowSeconds},
              {"history", points}}
      .dump();
}

void ConsoleServer::Serve() {
  http_->listen_after_bind();
}

// HTTP stops first, so no request reaches the dialogs during the close. The sampler is joined
// before lock_ is taken, because it may be waiting for lock_ inside TakeSample; joining while
// holding lock_ would wait forever. closed_ makes a second call do nothing, and port_ 0 means Bind
// failed and the dialog was never opened.
void ConsoleServer::Shutdown() {
  http_->stop();
  {
    std::lock_guard<std::mutex> panel(panel_lock_);
    sampling_ = false;
  }
  sampler_wake_.notify_all();
  if (sampler_.joinable()) sampler_.join();
  std::lock_guard<std::mutex> guard(lock_);
  if (closed_ || port_ == 0) return;
  closed_ = true;
  main_.Close();
}

std::string ConsoleServer::StatusText() {
  std::lock_guard<std::mutex> guard(lock_);
  return main_.StatusText();
}

// Takes no lock: the get and post wrappers that call it already hold lock_, and one thread cannot
// take a std::mutex twice.
std::string ConsoleServer::StateJson() {
  const MainDialog::Buttons buttons = main_.ButtonStates();
  const LanguageMenu menu = BuildLanguageMenu(user_store_);
  json entries = json::array();
  for (const LanguageMenuEntry& entry : menu.entries)
    entries.push_back({{"command", entry.command}, {"name", entry.name}, {"checked", entry.checked}});
  json state = {{"title", Title()},
                {"status", main_.StatusText()},
                {"run_mode", main_.RunMode()},
                {"buttons",
                 {{"install", buttons.install},
                  {"remove", buttons.remove},
                  {"start", buttons.start},
                  {"stop", buttons.stop}}},
                {"language",
                 {{"title", menu.title},
                  {"entries", entries},
                  {"tag", menu.tag},
                  {"dir", menu.right_to_left ? "rtl" : "ltr"}}}};
  return state.dump();
}

void ConsoleServer::Routes() {
  httplib::Server& http = *http_;
  // Runs before every route, admin routes included, so each answer gets these headers and each
  // request passes the check below.
  http.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    // A token or code may travel in the address: keep it out of referrers and caches.
    response.set_header("Cache-Control", "no-store");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("X-Content-Type-Options", "nosniff");
    // A token or code in the address always goes to the exchange, even with a valid cookie; a
    // wrong one gets 403 there.
    if (request.method == "GET" && request.path == "/" &&
        (request.has_param("token") || request.has_param("code"))) {
      ExchangeForCookie(request, response);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (Authorised(request)) return httplib::Server::HandlerResponse::Unhandled;
    response.status = 403;
    response.set_content("forbidden\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Catches what a handler throws: unparsable JSON, a key missing for at(), or a value of the
  // wrong type all become 400.
  http.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    response.status = 400;
    response.set_content("{\"error\":\"bad request\"}", kJson);
  });

  // One handler shape for every JSON action: the body parsed, the dialogs
  // locked, the answer serialised.
  auto post = [this, &http](const char* path, std::function<json(const json&)> act) {
    http.Post(path, [this, act](const httplib::Request& request, httplib::Response& response) {
      // An empty body reads as {}, so value() calls get their defaults; parsing happens before the
      // lock is taken.
      const json body = request.body.empty() ? json::object() : json::parse(request.body);
      std::lock_guard<std::mutex> guard(lock_);
      response.set_content(act(body).dump(), kJson);
    });
  };
  auto get = [this, &http](const char* path, std::function<json()> act) {
    http.Get(path, [this, act](const httplib::Request&, httplib::Response& response) {
      std::lock_guard<std::mutex> guard(lock_);
      response.set_content(act().dump(), kJson);
    });
  };

  // The page may run its inline script and style, and may fetch only from this origin.
  http.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                        "connect-src 'self'; img-src 'self' data:");
    response.set_content(ConsolePage(), "text/html; charset=utf-8");
  });
  // The admin page registers its own routes, which lock on their own rather than through lock_.
  admin_.Register(http);
  get("/api/state", [this] { return json::parse(StateJson()); });
  get("/api/texts", [] { return TextsJson(); });
  // Not under the dialogs' lock: the panel has its own.
  http.Get("/api/status", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(StatusPanelJson(), kJson);
  });
  // Answers the state as it is after the change.
  post("/api/mode", [this](const json& body) {
    main_.SetRunMode(body.at("mode").get<int>());
    return json::parse(StateJson());
  });
  post("/api/language", [this](const json& body) {
    const bool changed = ChooseLanguage(user_store_, body.at("command").get<int>());
    return json{{"changed", changed}};
  });
  post("/api/main/install", [this](const json& body) { return ReplyJson(main_.Install(AnswerOf(body))); });
  post("/api/main/remove", [this](const json& body) {
    return ReplyJson(main_.Remove(AnswerOf(body), body.value("delete_settings", false)));
  });
  post("/api/main/start", [this](const json& body) { return ReplyJson(main_.Start(AnswerOf(body))); });
  post("/api/main/stop", [this](const json& body) { return ReplyJson(main_.Stop(AnswerOf(body))); });

  get("/api/login", [this] { return FormJson(login_.Load()); });
  post("/api/login/add-check", [](const json& body) {
    return json{{"error", AddRefusal(body.at("count").get<size_t>())}};
  });
  post("/api/login/entry", [this](const json& body) {
    const SettingsTextCodec codec = CodecFromStore(store_);
    MachineEntryCheck check = CheckMachineEntry(EntryOf(body), codec);
    json answer = {{"error", check.error}};
    if (check.ok()) answer["entry"] = EntryJson(ShowMachineEntry(check.entry, codec));
    return answer;
  });
  // A save error is answered alone. Otherwise the main dialog is told whether a restart is needed,
  // and its reply goes back with an empty error and that flag.
  post("/api/login/save", [this](const json& body) {
    SaveOutcome outcome = login_.Save(FormOf(body));
    if (!outcome.error.empty()) return json{{"error", outcome.error}};
    json answer = ReplyJson(main_.LoginSettingsSaved(outcome.restart_needed));
    answer["error"] = "";
    answer["restart_needed"] = outcome.restart_needed;
    return answer;
  });

  get("/api/log", [this] {
    // log_view_ persists between requests: the actions below page, search or clear starting from
    // the view the last refresh or action left.
    log_view_ = log_viewer_.Refresh();
    return ViewJson(log_view_);
  });
  auto log_action = [this](const DialogReply& reply) {
    json answer = ReplyJson(reply);
    answer["view"] = ViewJson(log_view_);
    return answer;
  };
  post("/api/log/next",
       [this, log_action](const json&) { return log_action(log_viewer_.NextPage(&log_view_)); });
  post("/api/log/previous",
       [this, log_action](const json&) { return log_action(log_viewer_.PreviousPage(&log_view_)); });
  post("/api/log/search", [this, log_action](const json& body) {
    return log_action(log_viewer_.Search(body.value("keyword", ""), &log_view_));
  });
  post("/api/log/clear", [this, log_action](const json& body) {
    return log_action(log_viewer_.ClearAll(AnswerOf(body), &log_view_));
  });
  get("/api/log/path", [this] {
    return json{{"path", log_viewer_.PathShown()}, {"size", log_viewer_.SizeShown()}};
  });
  // Size is taken as an integer or as text read by strtoll ("20MB" gives 20). Any other type makes
  // get<std::string> throw, which is answered 400.
  post("/api/log/path", [this, log_action](const json& body) {
    const json& size = body.at("size");
    int64_t size_mb = size.is_number_integer() ? size.get<int64_t>()
                                               : std::strtoll(size.get<std::string>().c_str(), nullptr, 10);
    return log_action(log_viewer_.ChangePathAndSize(body.value("path", ""), size_mb, &log_view_));
  });
}
