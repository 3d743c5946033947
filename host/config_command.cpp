/*
 * Runs config list, get, set and check against the settings file chosen by --settings. Set looks
 * up the key, refuses internal keys, and parses and range-checks integers. Text is checked and
 * converted to its stored form before it is written, and the stored form is then echoed. Refused
 * commands and failed writes exit 2, while check exits 1 when any stored value would be refused.
 */
#include "host/config_command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/login_settings.h"
#include "config/setting_checks.h"
#include "config/setting_values.h"
#include "config/settings_keys.h"
#include "config/settings_store.h"
#include "host/cli_args.h"

namespace {

const char kUsage[] =
    "usage: KMapService config list [--settings FILE]\n"
    "       KMapService config get KEY [--settings FILE]\n"
    "       KMapService config set KEY VALUE [--settings FILE]\n"
    "       KMapService config check [--settings FILE]\n"
    "check reports every stored value the server would refuse at start, one line\n"
    "each naming the key, and exits 1 when there is one; set refuses such a value.\n"
    "Passwords are stored as digests, MysqlPwd in the settings text codec, and the\n"
    "allow lists as lines \"name|a.b.c.d|machine code\" (RemoteAllowList) or\n"
    "\"name|machine code\" (MapServiceAllowMacList).\n";

// Every refusal in this command exits 2, which keeps it apart from check's 1.
int Fail(const std::string& message) {
  fprintf(stderr, "KMapService config: %s\n", message.c_str());
  return 2;
}

std::string Shown(const SettingsStore& store, const SettingKey& key) {
  // An integer key that is absent shows the key's default. A text key shows the file text as-is,
  // so digests and codec text appear in their stored form.
  if (key.type == SettingType::kInt) return std::to_string(store.GetInt(key.name, key.int_default));
  return store.GetString(key.name);
}

bool ParseInt32(const std::string& text, int32_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 accepts "0x1F" as hex and a leading 0 as octal, so "010" gives 8. errno catches
  // overflow of long long, and the bound check then refuses, for example, "2147483648".
  long long v = strtoll(text.c_str(), &end, 0);
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  *out = int32_t(v);
  return true;
}

// Every non-empty line must give an entry: the operator hears about a typo
// instead of finding the machine silently missing from the list.
std::string CheckListLines(const std::string& value, bool remote, const SettingsTextCodec& codec) {
  int line_no = 0, entries = 0;
  size_t start = 0;
  // Using `<=` lets the text after the last newline be examined. An empty value is one empty line,
  // which is skipped, and yields no error.
  while (start <= value.size()) {
    size_t end = value.find('\n', start);
    std::string line = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Blank lines are counted too, so the reported number matches the line the operator sees.
    ++line_no;
    // A lone "\r" is the blank line of a CRLF text and is skipped like an empty one.
    if (!line.empty() && line != "\r") {
      bool ok =
          remote ? !ParseRemoteAllowList(line, codec).empty() : !ParseMapClientList(line, codec).empty();
      if (!ok)
        return "line " + std::to_string(line_no) + " is not " +
               (remote ? "\"name|a.b.c.d|machine code\"" : "\"name|machine code\" with a valid machine code");
      if (remote && ++entries > kMaxRemoteAllowEntries) return "the allow list holds at most 32 entries";
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// Turns the operator's value into the stored text, or sets `error`.
std::string StoredText(const SettingKey& key, const std::string& value, const SettingsStore& store,
                       std::string* error) {
  SettingsTextCodec codec = CodecFromStore(store);
  // field_size counts the terminating byte, so 64 allows 63 bytes and 0 means no limit. Password
  // keys are not measured, because their digest is what gets stored.
  size_t limit = key.field_size ? key.field_size - 1 : 0;
  if (limit && key.form != StoredForm::kPasswordDigest && key.form != StoredForm::kOptionalPasswordDigest &&
      value.size() > limit) {
    *error = "takes at most " + std::to_string(limit) + " bytes";
    return {};
  }
  switch (key.form) {
    case StoredForm::kPlain:
      return value;
    case StoredForm::kPasswordDigest:
      return DigestPassword(value);
    case StoredForm::kOptionalPasswordDigest:
      // An empty optional password stays empty instead of becoming the digest of "".
      return value.empty() ? value : DigestPassword(value);
    case StoredForm::kSettingsCodec:
      return codec.Encode(value);
    case StoredForm::kRemoteAllowList:
      *error = CheckListLines(value, true, codec);
      return FormatRemoteAllowList(ParseRemoteAllowList(value, codec), codec);
    case StoredForm::kMachineList:
      *error = CheckListLines(value, false, codec);
      return FormatMapClientList(ParseMapClientList(value, codec), codec);
  }
  // Reached only for a form the switch does not name; the value is then stored unchanged.
  return value;
}

int List(const SettingsStore& store) {
  size_t count;
  const SettingKey* keys = SettingKeys(&count);
  for (size_t i = 0; i < count; ++i) printf("%s=%s\n", keys[i].name, Shown(store, keys[i]).c_str());
  return 0;
}

int Set(SettingsStore& store, const SettingKey& key, const std::string& value) {
  // Internal keys are refused before any parsing, so even a valid value for them gets no further.
  if (IsInternalSetting(key))
    return Fail(std::string(key.name) + ": kept by the program itself, not set by hand");
  bool ok;
  std::string stored;
  if (key.type == SettingType::kInt) {
    int32_t number;
    if (!ParseInt32(value, &number))
      return Fail(std::string(key.name) + ": takes an integer, not \"" + value + "\"");
    std::string problem = CheckIntValue(key, number);
    if (!problem.empty()) return Fail(problem);
    ok = store.WriteInt(key.name, number);
    stored = std::to_string(number);
  } else {
    std::string error = CheckTextValue(key, value);
    if (!error.empty()) return Fail(error);
    // `error` is empty here because a problem from CheckTextValue has already returned; StoredText
    // may set it again.
    stored = StoredText(key, value, store, &error);
    if (!error.empty()) return Fail(std::string(key.name) + ": " + error);
    ok = store.WriteString(key.name, stored.c_str());
    // A running server reloads the console allow list when this flag is set.
    if (ok && key.form == StoredForm::kRemoteAllowList) ok = WriteInt(store, "RemoteAllowListChange", 1);
  }
  if (!ok) return Fail("cannot write " + store.path());
  // What went into the file: the digest or codec form where the key stores one.
  printf("%s=%s\n", key.name, stored.c_str());
  return 0;
}

int Check(const SettingsStore& store) {
  const std::vector<std::string> problems = CheckStoredSettings(store);
  for (const std::string& problem : problems) fprintf(stderr, "%s\n", problem.c_str());
  // Exit 1 for stored problems keeps this apart from the 2 used for bad arguments.
  if (!problems.empty()) return 1;
  printf("%s: settings OK\n", store.path().c_str());
  return 0;
}

}  // namespace

int ConfigCommand(int argc, char** argv) {
  // No options are declared, so only --settings and --help pass. "set ListenPort -1" still works
  // because "-1" is taken as a word.
  CliArgs args = ParseCliArgs(argc, argv, {}, {});
  if (args.help) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (!args.error.empty()) return Fail(args.error);
  if (args.words.empty()) return Fail("missing action (list, get, set or check); see --help");
  SettingsStore store(args.SettingsPath());
  const std::string& action = args.words[0];
  // Each action needs its exact word count; one word more or less falls through to "bad
  // arguments".
  if (action == "list" && args.words.size() == 1) return List(store);
  if (action == "check" && args.words.size() == 1) return Check(store);
  if ((action == "get" && args.words.size() == 2) || (action == "set" && args.words.size() == 3)) {
    const SettingKey* key = FindSettingKey(args.words[1]);
    if (!key) return Fail("unknown key \"" + args.words[1] + "\"");
    if (action == "set") return Set(store, *key, args.words[2]);
    printf("%s\n", Shown(store, *key).c_str());
    return 0;
  }
  return Fail("bad arguments for \"" + action + "\"; see --help");
}
