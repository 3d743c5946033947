# Writes the build information source; run at every build so that the
# revision follows the checkout, but the file is only replaced when its
# text changes (nothing is rebuilt otherwise).
# In: OUT, SOURCE_DIR, VERSION, MAJOR, MINOR, PATCH.
set(revision "$ENV{KMAP_REVISION}")
if(revision STREQUAL "")
  execute_process(COMMAND git -C "${SOURCE_DIR}" describe --always --dirty --tags
                  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR revision STREQUAL "")
    set(revision "unknown")
  endif()
endif()
string(REGEX REPLACE "[^A-Za-z0-9._+~-]" "_" revision "${revision}")
set(text "// Generated while building; do not edit.
#include \"host/build_info.h\"

const BuildInfo& ThisBuild() {
  static const BuildInfo info{\"${VERSION}\", ${MAJOR}, ${MINOR}, ${PATCH}, \"${revision}\"};
  return info;
}

std::string VersionLine() {
  return std::string(\"KMapService \") + ThisBuild().version + \" (\" + ThisBuild().revision + \")\";
}
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
