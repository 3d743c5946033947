// "tiles import" from a damaged MBTiles file: the input is written as the
// source file and imported into an empty output folder. The import must
// finish or fail with its message, never crash or hang. The seeds are small
// SQLite files; seeds/mapdata_tiles_import.options lets inputs grow to 64 KB
// so that files of a few dozen pages come up.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/tiles_command.h"

namespace fs = std::filesystem;

namespace {

struct Work {
  std::string source, out, settings;
};

const Work& Folders() {
  static const Work work = [] {
    char name[] = "/tmp/kmap-fuzz-import-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    // The command reports to stdout; the fuzzer's own output is on stderr.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    const std::string folder = name;
    return Work{folder + "/source.mbtiles", folder + "/out", folder + "/settings.json"};
  }();
  return work;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Work& work = Folders();
  FILE* f = std::fopen(work.source.c_str(), "wb");
  if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();
  std::error_code ec;
  fs::remove_all(work.out, ec);
  fs::create_directories(work.out, ec);

  std::vector<std::string> args = {"tiles",  "import",      work.source, "--map",      "7",          "--out",
                                   work.out, "--page-size", "1024",      "--settings", work.settings};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int code = TilesCommand(int(args.size()), argv.data());
  if (code != 0 && code != 1) __builtin_trap();
  return 0;
}
