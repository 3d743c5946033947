#include "console/console_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "config/listen_address.h"
#include "config/setting_values.h"
#include "console/browser_handoff.h"
#include "console/console_relaunch.h"
#include "console/console_server.h"
#include "host/cli_args.h"
#include "host/entry_switches.h"
#include "host/program_replace.h"
#include "host/service_control.h"
#include "host/stop_signals.h"
#include "i18n/localization.h"

namespace {

const std::vector<std::string> kValued = {"--port", "--root", "--settings"};

void PrintUsage(FILE* out) {
  fputs(
      "usage: KMapService [console] [--port N] [--no-open] [--start] [--root DIR] [--settings FILE] [-i N] "
      "[-t]\n"
      "Serves the management console on 127.0.0.1 and prints its address; Ctrl-C closes it.\n"
      "  --port N     the console's port (default: any free port)\n"
      "  --no-open    do not open the console in a browser\n"
      "  --start      run the server in this process (application mode) as soon as the console is up\n"
      "  --root DIR   the installation root for install and remove (default /)\n"
      "  -i N         started by an installation or upgrade: 1 reinstall and start the service and exit,\n"
      "               0 start the server as soon as the console is up; the previous program file is removed\n"
      "  -t           probe the listening port once the console is up\n",
      out);
}

bool DesktopPresent() {
  return getenv("DISPLAY") || getenv("WAYLAND_DISPLAY");
}

// The program that opens the console's page: xdg-open, or another one named
// in KMAP_CONSOLE_OPENER (it gets the page's path as its only argument).
std::string BrowserOpener() {
  const char* opener = getenv("KMAP_CONSOLE_OPENER");
  return opener && opener[0] ? opener : "/usr/bin/xdg-open";
}

// The port probe: open and close a listening socket on the port this
// process would serve on, as the engine opens it, so a desktop firewall can
// ask about it now rather than at the first client.
void ProbeListeningPort(uint32_t listen_address, uint16_t port) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = listen_address;
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) listen(sock, 1024);
  close(sock);
}

// The "-i" part of the start-up: returns an exit code when the process ends
// here, or -1 to go on to the console.
int HandleInstallSwitch(const EntrySwitches& switches, const std::string& settings_path,
                        const ServiceLayout& layout) {
  if (!switches.install) return -1;
  bool installed = true;
  if (switches.install_number == 1) {
    // Silent reinstall: no questions, no launcher; failures are not reported.
    ServiceControl control{SettingsStore(settings_path), layout};
    if (control.QueryState().state != ServiceState::kNotInstalled) control.Remove();
    // Silent means no questions, not no result: whoever ran the upgrade
    // learns from the exit code and the line on stderr that it failed.
    if (!control.Install(false)) {
      fprintf(stderr, "KMapService: -i 1: the service could not be installed\n");
      installed = false;
    } else if (!control.StartStop(false)) {
      fprintf(stderr, "KMapService: -i 1: the service was installed but did not start\n");
      installed = false;
    }
  }
  const std::string left_over = LeftOverProgram(DirectoryOf(RunningExecutable()));
  const bool gone =
      RemoveLeftOver(left_over, 10, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
  if (switches.install_number != 0) return installed ? 0 : 1;
  if (!gone) {
    fprintf(stderr, "%s\n", Format("UTF8_FMT_STARTUP_ERR_NO_DEL_S", left_over.c_str()).c_str());
    return 1;
  }
  return -1;
}

// After an upgrade: execs `program`, which serves the same port with the
// same secrets and starts the server at once ("-i 0" also removes the old
// program's file). Returns only when that failed, having said why.
void BecomeTheNewProgram(const std::string& program, const ConsoleOptions& options, bool root_given,
                         const ConsoleServer& console) {
  std::vector<std::string> next = {"console",
                                   "--settings",
                                   options.settings_path,
                                   "--port",
                                   std::to_string(console.Port()),
                                   "--no-open",
                                   "--start",
                                   "-i",
                                   "0"};
  if (root_given) next.insert(next.end(), {"--root", options.layout.root});
  std::string error;
  ExecWithSecrets(program, next, {console.Token(), console.CookieSecret()}, &error);
  fprintf(stderr, "KMapService console: upgrade installed, but %s\n", error.c_str());
}

}  // namespace

bool IsConsoleCommandLine(int argc, char** argv) {
  if (argc < 2) return true;
  const std::string first = argv[1];
  if (first == "console") return true;
  // Options and switches without a command: the window role too.
  return first.size() > 1 && first[0] == '-' && first != "--help" && first != "-h" && first != "--version" &&
         first.rfind("--service", 0) != 0;
}

int ConsoleCommand(int argc, char** argv) {
  const bool named = argc > 1 && !strcmp(argv[1], "console");
  if (named) {
    --argc;
    ++argv;
  }
  std::vector<std::string> words(argv + 1, argv + argc);
  const EntrySwitches switches = FindEntrySwitches(words, kValued);
  // The switches' own words are no options of the console.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "-t")) continue;
    if (!strcmp(argv[i], "-i")) {
      if (i + 1 < argc && argv[i + 1][0] != '-') ++i;
      continue;
    }
    rest.push_back(argv[i]);
  }
  CliArgs args = ParseCliArgs(int(rest.size()), rest.data(), kValued, {"--no-open", "--start"});
  if (args.help) {
    PrintUsage(stdout);
    return 0;
  }
  if (!args.error.empty() || !args.words.empty()) {
    fprintf(stderr, "KMapService console: %s (see KMapService console --help)\n",
            args.error.empty() ? ("unexpected argument " + args.words[0]).c_str() : args.error.c_str());
    return 2;
  }
  ConsoleOptions options;
  options.settings_path = args.SettingsPath();
  options.user_settings_path = SettingsStore::DefaultUserPath();
  if (args.Has("--root")) options.layout.root = args.options["--root"];
  if (args.Has("--port")) {
    const long port = strtol(args.options["--port"].c_str(), nullptr, 10);
    if (port < 1 || port > 65535) {
      fprintf(stderr, "KMapService console: --port takes 1 to 65535\n");
      return 2;
    }
    options.port = uint16_t(port);
  }
  const int ended = HandleInstallSwitch(switches, options.settings_path, options.layout);
  if (ended >= 0) return ended;
  options.upgrade_restart = switches.install && switches.install_number == 0;
  options.start_application = args.Has("--start");

  // Left by the console process this one replaced after an upgrade: the
  // page that is open keeps its cookie, the printed address stays valid.
  const ConsoleSecrets carried = TakeCarriedSecrets();
  options.token = carried.token;
  options.cookie = carried.cookie;
  // Taken before an upgrade renames the running file.
  const std::string program_dir = DirectoryOf(RunningExecutable());
  // An upgrade installed by the in-process server: this process ends its
  // console and becomes the new program (see console_relaunch.h).
  std::atomic<bool> upgraded{false};
  options.on_upgrade = [&upgraded] {
    upgraded = true;
    kill(getpid(), SIGTERM);
  };

  // Before the server's threads start, so that only the wait below sees them.
  const sigset_t stop_signals = BlockStopSignals();
  for (bool first = true;; first = false) {
    ConsoleServer console(options);
    if (!console.Bind()) {
      fprintf(stderr, "KMapService console: cannot listen on 127.0.0.1:%u\n", unsigned(options.port));
      return 1;
    }
    std::thread serving([&console] { console.Serve(); });
    printf("console: %s\n", console.Address().c_str());
    fflush(stdout);
    if (options.start_application || options.upgrade_restart)
      fprintf(stderr, "%s\n", console.StatusText().c_str());
    // The printed address is for the operator only; the browser started here
    // gets a one-time code through a private page, never on its command line.
    // A console that took over after an upgrade has its page open already.
    BrowserHandoff handoff;
    std::string open_error;
    if (first && carried.token.empty() && !args.Has("--no-open") && DesktopPresent() &&
        !handoff.Open(BrowserOpener(), console.OneTimeAddress(), &open_error))
      fprintf(stderr, "KMapService console: %s\n", open_error.c_str());
    if (first && switches.port_probe) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The port the server would serve on, as it reads it at start.
      const SettingsStore store(options.settings_path);
      const int32_t stored = ReadInt(store, "ListenPort");
      ProbeListeningPort(ReadListenAddress(store), stored > 0 && stored <= 65535
                                                       ? uint16_t(stored)
                                                       : uint16_t(IntSetting("ListenPort").fallback()));
    }
    WaitForStopSignal(stop_signals);
    // The upgrade's answer goes out before the server stops.
    if (upgraded) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    console.Shutdown();
    serving.join();
    if (!upgraded) return 0;
    upgraded = false;
    BecomeTheNewProgram(ProgramTarget(program_dir), options, args.Has("--root"), console);
    // Still here: the new program cannot start; this one serves on.
    options.port = console.Port();
    options.token = console.Token();
    options.cookie = console.CookieSecret();
    options.start_application = true;
  }
}
