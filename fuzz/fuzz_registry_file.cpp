// Fuzz target: settings-store text in any encoding - a registry export to import (UTF-16LE with
// or without its BOM, UTF-8, 8-bit REGEDIT4) and a key file found in the store. Checks:
// - text: UTF-16LE made of the text decodes to the text read as UTF-8; whatever parses, written
//   back by the store's writer, parses to the same keys and values;
// - import: all or nothing - a refused file leaves the store exactly as it was; an accepted one
//   exports to a file that imports into an empty store and exports to the same text again;
// - key file: it opens or is reported damaged; an open key takes a new value on top of its own.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/registry.h"
#include "platform/registry_files.h"
#include "platform/registry_format.h"

namespace {

using regformat::Mode;
using regformat::Section;

bool SameValue(const RegValueData& a, const RegValueData& b) {
  return a.name == b.name && a.type == b.type && a.data == b.data;
}

// The sections as the store's writer puts them: deletions of keys and values have no written form
// there, so they are left out of both sides of the comparison.
std::string WriteBack(const std::vector<Section>& sections) {
  std::string out = std::string(regformat::kVersion5) + "\n\n";
  for (const Section& s : sections) {
    if (s.remove) continue;
    std::vector<RegValueData> values;
    for (const auto& e : s.entries) {
      if (!e.change.remove) values.push_back(e.change.value);
    }
    regformat::AppendSection(out, s.path, values, true, "\n");
  }
  return out;
}

void CheckSameSets(const std::vector<Section>& original, const std::vector<Section>& reread) {
  size_t r = 0;
  for (const Section& s : original) {
    if (s.remove) continue;
    FUZZ_CHECK(r < reread.size());
    const Section& t = reread[r++];
    FUZZ_CHECK(t.path == s.path && !t.remove);
    size_t v = 0;
    for (const auto& e : s.entries) {
      if (e.change.remove) continue;
      FUZZ_CHECK(v < t.entries.size());
      FUZZ_CHECK(!t.entries[v].change.remove);
      FUZZ_CHECK(SameValue(e.change.value, t.entries[v++].change.value));
    }
    FUZZ_CHECK(v == t.entries.size());
  }
  FUZZ_CHECK(r == reread.size());
}

void CheckText(std::string_view bytes) {
  // Any text, read as UTF-8 the way the parser reads it, survives a trip through UTF-16LE.
  const std::string utf8 = regformat::RepairUtf8(bytes);
  std::string decoded;
  regformat::ParseError error;
  FUZZ_CHECK(regformat::DecodeFile("\xFF\xFE" + regformat::Utf8ToUtf16Le(bytes), decoded, error));
  FUZZ_CHECK(decoded == utf8);
  FUZZ_CHECK(regformat::Utf16LeToUtf8(regformat::Utf8ToUtf16Le(bytes)) == utf8);

  std::string text;
  if (!regformat::DecodeFile(bytes, text, error)) return;
  text = regformat::RepairUtf8(text);
  for (Mode mode : {Mode::kImport, Mode::kKeyFile}) {
    std::vector<Section> sections;
    if (!regformat::Parse(text, mode, sections, error)) continue;
    if (mode == Mode::kKeyFile) FUZZ_CHECK(sections.size() == 1 && !sections[0].remove);
    std::vector<Section> reread;
    const std::string written = WriteBack(sections);
    FUZZ_CHECK(regformat::Parse(written, mode == Mode::kKeyFile ? Mode::kKeyFile : Mode::kImport, reread, error));
    CheckSameSets(sections, reread);
  }
}

const std::string& StoreDir() {
  static const std::string dir = [] {
    std::string d = ScratchPath("registry");
    ::setenv("DNC_REGISTRY_ROOT", d.c_str(), 1);
    return d;
  }();
  return dir;
}

// The store holds one key of its own before each import.
const char kExisting[] =
    "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER]\n"
    "\"DncTimeOut\"=dword:000003e8\n\"HostFileName\"=\"/opt/dnc/BIN/KD_HOSTS.INI\"\n\n";

void ResetStore() {
  std::error_code ec;
  std::filesystem::remove_all(StoreDir(), ec);
}

std::string ExportAll() {
  std::string out;
  RegFileError error;
  FUZZ_CHECK(RegExportText("", RegFileEncoding::kUtf8, out, &error) == ERROR_SUCCESS);
  return out;
}

// The store with its one key, as exported; rebuilt only after an import changed it.
const std::string& Existing() {
  static const std::string text = [] {
    ResetStore();
    RegFileError error;
    FUZZ_CHECK(RegImportText(kExisting, "existing", &error) == ERROR_SUCCESS);
    return ExportAll();
  }();
  return text;
}

void RestoreExisting() {
  ResetStore();
  RegFileError error;
  FUZZ_CHECK(RegImportText(kExisting, "existing", &error) == ERROR_SUCCESS);
  FUZZ_CHECK(ExportAll() == Existing());
}

void CheckImport(std::string_view bytes) {
  const std::string& before = Existing();
  RegFileError error;
  const LONG rc = RegImportText(bytes, "fuzz.reg", &error);
  const std::string after = ExportAll();
  if (rc != ERROR_SUCCESS) {
    FUZZ_CHECK(after == before);
    return;
  }
  ResetStore();
  FUZZ_CHECK(RegImportText(after, "export", &error) == ERROR_SUCCESS);
  FUZZ_CHECK(ExportAll() == after);
  RestoreExisting();
}

// The key HKEY_LOCAL_MACHINE\FUZZ, whose file the input is; gone again afterwards.
void CheckKeyFile(std::string_view bytes) {
  const std::string file = StoreDir() + "/hkey_local_machine/fuzz.reg";
  WriteWholeFile(file, bytes);
  struct TRemove {
    std::string file;
    ~TRemove() { std::filesystem::remove(file); }
  } remove{file};
  HKEY key = nullptr;
  const LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "FUZZ", 0, KEY_ALL_ACCESS, &key);
  FUZZ_CHECK(rc == ERROR_SUCCESS || rc == static_cast<LONG>(ERROR_BADDB));
  if (rc != ERROR_SUCCESS) return;
  std::vector<RegValueData> values;
  std::string path;
  FUZZ_CHECK(RegReadKeyValues(key, &path, &values) == ERROR_SUCCESS);
  const RegValueData probe{"fuzz probe", REG_DWORD, std::string("\x01\x02\x03\x04", 4)};
  FUZZ_CHECK(RegApplyValueChanges(key, {RegValueChange{probe, false}}) == ERROR_SUCCESS);
  std::vector<RegValueData> now;
  FUZZ_CHECK(RegReadKeyValues(key, nullptr, &now) == ERROR_SUCCESS);
  RegCloseKey(key);
  // Names compare without regard to the case of ASCII letters; a value of the probe's name takes
  // the probe's type and data in its place, otherwise the probe comes last.
  std::vector<RegValueData> expected = values;
  bool replaced = false;
  for (RegValueData& v : expected) {
    std::string lower = v.name;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != probe.name) continue;
    v.type = probe.type;
    v.data = probe.data;
    replaced = true;
  }
  if (!replaced) expected.push_back(probe);
  FUZZ_CHECK(now.size() == expected.size());
  for (size_t i = 0; i < now.size(); ++i) FUZZ_CHECK(SameValue(now[i], expected[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = AsText(data, size);
  (void)StoreDir();
  CheckText(bytes);
  CheckImport(bytes);
  CheckKeyFile(bytes);
  return 0;
}
