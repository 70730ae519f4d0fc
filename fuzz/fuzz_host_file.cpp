// Fuzz target: a module host file with any contents, read by the INI reader and loaded as the UDP
// server's host list. Checks: the INI text the reader would write back reads back to the same
// sections and keys, and writes the same text again; every loaded module is found by its number
// (the first of equal numbers wins); and a list that loaded cleanly, written as a host file the
// way the configuration dialog does, loads again to the same modules - or is refused as a whole
// because a name holds a line break or a zero byte the file format cannot carry.

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "core/ini_file.h"
#include "udp/module_data_base.h"

namespace {

struct TKeyValue {
  std::string section, key, value;
  bool operator==(const TKeyValue&) const = default;
};

// Sections in order, each with its name and the values of the keys the host list reads.
std::vector<TKeyValue> Contents(const TIniFile& ini) {
  std::vector<TKeyValue> out;
  for (size_t i = 0; i < ini.SectionCount(); ++i) {
    for (const char* key : {"Id", "Ip", "Name"}) {
      out.push_back({ini.SectionName(i), key, ini.ReadStringAt(i, key, "<missing>")});
    }
  }
  return out;
}

void CheckIniRoundTrip(std::string_view text) {
  TIniFile ini;
  ini.Parse(text);
  const std::string written = ini.Text();
  TIniFile again;
  again.Parse(written);
  FUZZ_CHECK(again.SectionCount() == ini.SectionCount());
  FUZZ_CHECK(Contents(again) == Contents(ini));
  FUZZ_CHECK(again.Text() == written);
}

// A name the file says nothing about and an empty one both come back as none from a written file.
std::string NameOf(const TModuleHostEntry& e) { return e.Name.value_or(""); }

bool HasUnwritable(const std::string& name) {
  return name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckIniRoundTrip(AsText(data, size));

  const std::string hostFile = ScratchPath("KD_HOSTS.INI");
  WriteWholeFile(hostFile, AsText(data, size));
  int result = -1;
  TModuleDataBase list(hostFile.c_str(), result);
  FUZZ_CHECK(result >= LOAD_OK && result <= LOAD_EXCEPTION);
  const uint16_t count = list.GetCount();
  std::vector<TModuleHostEntry> entries;
  for (uint16_t i = 0; i < count; ++i) entries.push_back(list.GetEntry(i));
  FUZZ_CHECK(list.GetEntry(count) == TModuleHostEntry{});

  for (size_t i = 0; i < entries.size(); ++i) {
    uint32_t ip = 1;
    uint8_t id = 1;
    FUZZ_CHECK(list.FindModule(entries[i].ModuleNumber, ip, id));
    size_t first = 0;
    while (entries[first].ModuleNumber != entries[i].ModuleNumber) ++first;
    FUZZ_CHECK(ip == entries[first].IpAddress && id == entries[first].Id);
  }
  if (result != LOAD_OK) return 0;

  for (const TModuleHostEntry& e : entries) FUZZ_CHECK((e.ModuleNumber & 0x80) == 0);
  const std::string copy = ScratchPath("COPY.INI");
  std::remove(copy.c_str());
  bool unwritable = false;
  for (const TModuleHostEntry& e : entries) unwritable = unwritable || HasUnwritable(NameOf(e));
  const bool written = WriteHostFile(copy.c_str(), HostFileRows(list));
  FUZZ_CHECK(written == !unwritable);
  if (!written) return 0;
  int again = -1;
  TModuleDataBase reread(copy.c_str(), again);
  FUZZ_CHECK(again == LOAD_OK);
  FUZZ_CHECK(reread.GetCount() == count);
  for (uint16_t i = 0; i < count; ++i) {
    const TModuleHostEntry e = reread.GetEntry(i);
    FUZZ_CHECK(e.ModuleNumber == entries[i].ModuleNumber);
    FUZZ_CHECK(e.IpAddress == entries[i].IpAddress);
    FUZZ_CHECK(e.Id == entries[i].Id);
    FUZZ_CHECK(NameOf(e) == NameOf(entries[i]));
  }
  return 0;
}
