# Turns the files under FRONTEND into one C++ source (OUTPUT) holding their bytes, so that the
# program serves its pages from memory and never reads them from disk at run time.
# Run as: cmake -DFRONTEND=<folder> -DOUTPUT=<file.cpp> -P embed_assets.cmake
file(GLOB_RECURSE files RELATIVE ${FRONTEND} ${FRONTEND}/*)
list(SORT files)
set(body "")
set(entries "")
set(n 0)
foreach(f IN LISTS files)
  file(READ ${FRONTEND}/${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char asset${n}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"${f}\", std::string_view(asset${n}, ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from apps/desktop/frontend by embed_assets.cmake; do not edit.
#include \"apps/desktop/assets.hpp\"

namespace torvane::desktop {
namespace {
${body}}  // namespace

const std::vector<EmbeddedFile>& embeddedFiles() {
  static const std::vector<EmbeddedFile> files = {
${entries}  };
  return files;
}

}  // namespace torvane::desktop
")
# Only a changed text touches the source, so an unchanged frontend rebuilds nothing.
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
