// What this program is: the project's version and the source it was built
// from, fixed while building. `--version`, the console's title, the package
// and the /metrics page all show these, so an operator can tell which build
// answers.
#pragma once
#include <string>

struct BuildInfo {
  const char* version;  // "1.1.2", the CMake project version
  int major, minor, patch;
  const char* revision;  // `git describe --always --dirty` at build time, or "unknown"
};

const BuildInfo& ThisBuild();
// "KMapService 1.1.2 (i21-done-12-gabc1234)"
std::string VersionLine();
