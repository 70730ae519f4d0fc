// Fuzz target: a language text file with any contents, loaded as a single-byte file and as a
// double-byte (.CHN, GBK) file. Checks: it loads, or has an odd number of quotes; every entry
// can be read and is no longer than the file; reads past the entries answer the empty text; and
// the entries appended to a new file by the writer read back byte for byte in the same mode.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/kd_text_file.h"
#include "fuzz/fuzz_support.h"

namespace {

TextFileDate FixedDate() { return TextFileDate{24, 12, 2010}; }

void CheckMode(const uint8_t* data, size_t size, const char* extension) {
  const std::string path = ScratchPath(std::string("texts.") + extension);
  WriteWholeFile(path, AsText(data, size));
  TKDTextFile file(path.c_str());
  FUZZ_CHECK(file.IsDoubleByte() == (std::strcmp(extension, "CHN") == 0));
  const uint8_t state = file.GetLoadState();
  if (size > kTextFileMaxSize) {
    FUZZ_CHECK(state == TF_TOO_LARGE);
    return;
  }
  FUZZ_CHECK(state == TF_LOADED || state == TF_ODD_QUOTES);
  if (state == TF_ODD_QUOTES) {
    FUZZ_CHECK(file.GetCount() == 0);
    return;
  }
  const uint16_t count = file.GetCount();
  FUZZ_CHECK(size_t{count} * 2 <= size);
  std::vector<std::string> entries;
  for (uint16_t i = 0; i < count; ++i) {
    const char* entry = file[i];
    FUZZ_CHECK(entry != nullptr);
    FUZZ_CHECK(std::strlen(entry) <= size);
    entries.emplace_back(entry);
    (void)file.Int(i);
    (void)file.Bool(i, 0);
  }
  FUZZ_CHECK(std::strcmp(file[count], "") == 0);
  FUZZ_CHECK(file.Int(count) == 0);

  // Write-back: the entries appended to a new file read back as they are. Escaping takes at most
  // four characters a byte; a copy the reader would refuse is the writer's to decline.
  if (size > kTextFileMaxSize / 5) return;
  const std::string copyPath = ScratchPath(std::string("copy.") + extension);
  std::remove(copyPath.c_str());
  {
    TKDWriteTextFile copy(copyPath.c_str(), FixedDate);
    for (const std::string& e : entries) FUZZ_CHECK(copy.AppendString(e.c_str()));
    FUZZ_CHECK(copy.WriteFile() == 0);
    FUZZ_CHECK(!copy.HasChanged());
  }
  if (entries.empty()) return;
  TKDTextFile reread(copyPath.c_str());
  FUZZ_CHECK(reread.GetLoadState() == TF_LOADED);
  FUZZ_CHECK(reread.GetCount() == count);
  for (uint16_t i = 0; i < count; ++i) FUZZ_CHECK(entries[i] == reread[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckMode(data, size, "GER");
  CheckMode(data, size, "CHN");
  return 0;
}
