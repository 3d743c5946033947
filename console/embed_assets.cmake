# Writes OUT, a C++ source holding the console page: index.html with
# console.css and console.js put in at their markers.
file(READ ${DIR}/index.html html)
file(READ ${DIR}/console.css css)
file(READ ${DIR}/console.js js)
file(WRITE ${OUT} "// Generated from console/assets by embed_assets.cmake.\n#include \"console/console_assets.h\"\n\n")
file(APPEND ${OUT} "namespace {\nconstexpr const char* kHtml = R\"KMAPASSET(${html})KMAPASSET\";\n")
file(APPEND ${OUT} "constexpr const char* kCss = R\"KMAPASSET(${css})KMAPASSET\";\n")
file(APPEND ${OUT} "constexpr const char* kJs = R\"KMAPASSET(${js})KMAPASSET\";\n")
file(APPEND ${OUT} "std::string Put(std::string page, const std::string& marker, const char* text) {\n")
file(APPEND ${OUT} "  size_t at = page.find(marker);\n  if (at != std::string::npos) page.replace(at, marker.size(), text);\n  return page;\n}\n}  // namespace\n\n")
file(APPEND ${OUT} "std::string ConsolePage() { return Put(Put(kHtml, \"/*STYLE*/\", kCss), \"/*SCRIPT*/\", kJs); }\n")
