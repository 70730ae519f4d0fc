// TModuleDataBase: loading the host list from a host file or a database import, the lookup by
// module number, the text forms of module numbers, Ids and addresses, and writing a host file.

#include "udp/module_data_base.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>

#include "platform/ascii_text.h"
#include "core/ini_file.h"
#include "udp/record_cursor.h"

namespace {

// Default of every key read: a key that is missing reads as this very text.
constexpr std::string_view kNoValue = "<NoValue>";

// Holds a TCritSect for one scope, so that every return and exception path leaves it.
class TLockGuard {
 public:
  explicit TLockGuard(TCritSect& lock) : mLock(lock) { mLock.Enter(); }
  ~TLockGuard() { mLock.Leave(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TCritSect& mLock;
};

// What a failed conversion inside a section or record raises; the loaders record 4 for it.
struct TConvertError {};

int32_t StrToInt(std::string_view text) {
  int32_t v = 0;
  if (!DecimalToInt32(text, v)) throw TConvertError{};
  return v;
}

// Digits only, at least one; limit is the first value that is too large.
bool WholeNumberBelow(std::string_view text, uint32_t limit, uint32_t& value) {
  if (text.empty()) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v >= limit) return false;  // also keeps v far from overflowing on long texts
  }
  value = v;
  return true;
}

}  // namespace

// ---- TModuleDataBase ----------------------------------------------------------------------------

TModuleDataBase::TModuleDataBase(const char* hostFileName, int& loadResult) {
  loadResult = LoadHostFile(hostFileName);
}

TModuleDataBase::TModuleDataBase(const TModuleDataBase& other) {
  // The source's lock is recursive and cheap, so take it even though only the thread that
  // reloads the live list makes copies of it.
  TLockGuard guard(other.mLock);
  mEntries = other.mEntries;
  mHostFileName = other.mHostFileName;
}

TModuleDataBase::~TModuleDataBase() = default;

void TModuleDataBase::Reset(size_t count) {
  mEntries.clear();
  mEntries.shrink_to_fit();
  mEntries.resize(count);  // all zero: number 0, address 0, Id 0, no name
}

int TModuleDataBase::LoadHostFile(const char* fileName) {
  TLockGuard guard(mLock);
  int result = LOAD_OK;
  try {
    Reset(0);
    mHostFileName = fileName ? fileName : "";
    mFailedSection.clear();

    TIniFile ini;
    if (ini.Load(mHostFileName) == TIniFile::TLoadResult::Unreadable) return LOAD_UNREADABLE;
    size_t sections = ini.SectionCount();
    Reset(std::min<size_t>(sections, kMaxModuleEntries));

    for (size_t i = 0; i < mEntries.size() && result == LOAD_OK; ++i) {
      TModuleHostEntry& entry = mEntries[i];
      // Every step runs even after an earlier one failed; the last failure is the one reported.
      try {
        if (!ParseModuleName(ini.SectionName(i), entry.ModuleNumber)) result = LOAD_BAD_MODULE_NAME;

        std::string id = ini.ReadStringAt(i, "Id", kNoValue);
        if (id == kNoValue) {
          result = LOAD_NO_ID;
        } else {
          entry.Id = static_cast<uint8_t>(StrToInt(id));  // low 8 bits
        }

        std::string ip = ini.ReadStringAt(i, "Ip", kNoValue);
        if (ip == kNoValue || !ParseIpAddress(ip, entry.IpAddress)) result = LOAD_BAD_IP;

        std::string name = ini.ReadStringAt(i, "Name", kNoValue);
        if (name != kNoValue) entry.Name = std::move(name);
      } catch (...) {
        result = LOAD_EXCEPTION;
      }
      if (result != LOAD_OK) mFailedSection = ini.SectionName(i);
    }
    if (result == LOAD_OK && sections > kMaxModuleEntries) result = LOAD_TOO_MANY;
  } catch (const std::bad_alloc&) {
    // Not even the file or the list fit into memory: an empty list.
    mEntries.clear();
    result = LOAD_EXCEPTION;
  }
  return result;
}

std::string TModuleDataBase::GetFailedSection() const {
  TLockGuard guard(mLock);
  return mFailedSection;
}

const char* ModuleLoadResultText(int result) {
  switch (result) {
    case LOAD_OK: return "loaded";
    case LOAD_NO_ID: return "a section has no Id key";
    case LOAD_BAD_IP: return "a section has no Ip key, or an address that is not a dotted quad";
    case LOAD_BAD_MODULE_NAME: return "a section name is not a module (C<cnc>A<axis> or a number)";
    case LOAD_EXCEPTION: return "a section could not be read (an Id that is no number?)";
    case LOAD_UNREADABLE: return "the file cannot be read";
    case LOAD_TOO_MANY: return "more than 65535 sections";
    default: return "unknown load result";
  }
}

int TModuleDataBase::LoadFromDataSet(TRecordCursor& dataSet) {
  TLockGuard guard(mLock);
  int result = LOAD_OK;
  size_t records = 0;
  try {
    Reset(0);
    records = dataSet.RecordCount();
    Reset(std::min<size_t>(records, kMaxModuleEntries));
    dataSet.First();
  } catch (...) {
    mEntries.clear();
    return LOAD_EXCEPTION;
  }

  char prevType = ' ';
  int32_t prevStation = 0;
  uint16_t runFirstModule = 0;  // first module number of the current 'M' run
  uint32_t runBaseAddress = 0;  // address of the current 'V' run's first record

  for (size_t i = 0; i < mEntries.size() && result == LOAD_OK; ++i) {
    TModuleHostEntry& entry = mEntries[i];
    try {
      if (!ParseIpAddress(dataSet.FieldAsString("IP_ADRESSE"), entry.IpAddress)) {
        result = LOAD_BAD_IP;
        dataSet.Next();
        break;
      }
      entry.ModuleNumber = static_cast<uint16_t>(dataSet.FieldAsInteger("ADRESSE"));
      entry.Name = dataSet.FieldAsString("SPINDELNAME");
      std::string typ = dataSet.FieldAsString("TYP");
      char type = typ.empty() ? '\0' : UpperAscii(typ[0]);
      int32_t station = dataSet.FieldAsInteger("STATION");

      switch (type) {
        case 'M':
          // Several modules behind one station: Ids count from the run's first module number.
          if (prevType == 'M' && station == prevStation) {
            entry.Id = static_cast<uint8_t>(static_cast<uint8_t>(entry.ModuleNumber) -
                                            static_cast<uint8_t>(runFirstModule));
          } else {
            prevType = 'M';
            runFirstModule = entry.ModuleNumber;
            entry.Id = 0;
          }
          break;
        case 'S':
          entry.Id = 0;
          prevType = 'S';
          break;
        case 'V': {
          // Up to four nodes on consecutive addresses of one subnet form a run.
          uint32_t distance = 255;
          uint32_t baseLast = runBaseAddress >> 24;
          uint32_t thisLast = entry.IpAddress >> 24;
          if ((runBaseAddress & 0x00FFFFFFu) == (entry.IpAddress & 0x00FFFFFFu) &&
              baseLast < thisLast) {
            distance = thisLast - baseLast;
          }
          if (prevType == 'V' && distance < 4) {
            entry.Id = static_cast<uint8_t>(distance);
          } else {
            prevType = 'V';
            runBaseAddress = entry.IpAddress;
            entry.Id = 0;
          }
          break;
        }
        default:
          entry.Id = 0;
          prevType = ' ';
          break;
      }
      prevStation = station;
      dataSet.Next();
    } catch (...) {
      result = LOAD_EXCEPTION;
    }
  }
  if (result == LOAD_OK && records > kMaxModuleEntries) result = LOAD_TOO_MANY;
  return result;
}

bool TModuleDataBase::FindModule(uint16_t moduleNumber, uint32_t& ipAddress, uint8_t& id) const {
  TLockGuard guard(mLock);
  for (const TModuleHostEntry& entry : mEntries) {
    if (entry.ModuleNumber == moduleNumber) {
      ipAddress = entry.IpAddress;
      id = entry.Id;
      return true;
    }
  }
  ipAddress = 0;
  id = 0;
  return false;
}

uint16_t TModuleDataBase::GetCount() const {
  TLockGuard guard(mLock);
  return static_cast<uint16_t>(mEntries.size());
}

TModuleHostEntry TModuleDataBase::GetEntry(uint16_t index) const {
  TLockGuard guard(mLock);
  return index < mEntries.size() ? mEntries[index] : TModuleHostEntry{};
}

std::string TModuleDataBase::GetHostFileName() const {
  TLockGuard guard(mLock);
  return mHostFileName;
}

// ---- text forms ---------------------------------------------------------------------------------

bool ParseModuleName(std::string_view text, uint16_t& moduleNumber) {
  if (text.empty()) return false;
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(), UpperAscii);
  std::string_view s(upper);

  uint32_t number = 0;
  if (WholeNumberBelow(s, 0xFF7F + 1, number) && (number & 0x80) == 0) {
    moduleNumber = static_cast<uint16_t>(number);
    return true;
  }

  // The text is cut at the first 'C' and at the first 'A': the CNC digits run from the 'C' to
  // the next cut, the axis digits from the 'A' to the next cut.
  size_t c = s.find('C');
  size_t a = s.find('A');
  if (a == std::string_view::npos) return false;
  auto partAfter = [&](size_t at, size_t other) {
    size_t end = (other != std::string_view::npos && other > at) ? other : s.size();
    return s.substr(at + 1, end - at - 1);
  };
  uint32_t axis = 0;
  uint32_t cnc = 0;
  if (!WholeNumberBelow(partAfter(a, c), 128, axis)) return false;
  if (c != std::string_view::npos && !WholeNumberBelow(partAfter(c, a), 256, cnc)) return false;
  moduleNumber = static_cast<uint16_t>((cnc << 8) | axis);
  return true;
}

std::string FormatModuleName(uint16_t moduleNumber) {
  char text[16];
  std::snprintf(text, sizeof text, "C%uA%u", static_cast<unsigned>(moduleNumber >> 8),
                static_cast<unsigned>(moduleNumber & 0xFF));
  return text;
}

bool ParseIpAddress(std::string_view text, uint32_t& ipAddress) {
  if (text.size() >= 20) return false;
  uint32_t address = 0;
  for (int k = 0; k < 4; ++k) {
    size_t dot = k < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    std::string_view field = text.substr(0, dot);
    uint32_t v = 0;
    if (!field.empty() && !WholeNumberBelow(field, 256, v)) return false;
    address |= v << (8 * k);
    text.remove_prefix(k < 3 ? dot + 1 : dot);
  }
  ipAddress = address;
  return true;
}

std::string FormatIpAddress(uint32_t ipAddress) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ipAddress & 0xFF, (ipAddress >> 8) & 0xFF,
                (ipAddress >> 16) & 0xFF, ipAddress >> 24);
  return text;
}

bool ParseModuleId(std::string_view text, uint8_t& id) {
  uint32_t v = 0;
  if (!WholeNumberBelow(text, 128, v)) return false;
  id = static_cast<uint8_t>(v);
  return true;
}

std::string FormatModuleId(uint8_t id) { return std::to_string(id); }

// ---- writing ------------------------------------------------------------------------------------

std::vector<THostFileRow> HostFileRows(const TModuleDataBase& list) {
  std::vector<THostFileRow> rows;
  uint16_t count = list.GetCount();
  rows.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    TModuleHostEntry e = list.GetEntry(i);
    rows.push_back(THostFileRow{FormatModuleName(e.ModuleNumber), FormatModuleId(e.Id),
                                FormatIpAddress(e.IpAddress), e.Name.value_or("")});
  }
  return rows;
}

std::string BackupFileName(const std::string& fileName) {
  size_t slash = fileName.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = fileName.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string::npos || dot <= base) return fileName + ".BAK";
  return fileName.substr(0, dot) + ".BAK";
}

bool WriteHostFile(const char* fileName, const std::vector<THostFileRow>& rows) {
  if (fileName == nullptr || *fileName == '\0') return false;
  TIniFile ini;
  for (const THostFileRow& row : rows) {
    std::string_view section = Trim(row.ModuleName);
    if (section.empty()) continue;
    size_t index = 0;
    if (!ini.AddSection(section, index) || !ini.WriteStringAt(index, "Id", Trim(row.Id)) ||
        !ini.WriteStringAt(index, "Ip", Trim(row.IpAddress))) {
      return false;
    }
    if (!row.Name.empty() && !ini.WriteStringAt(index, "Name", row.Name)) return false;
  }
  return ini.Save(fileName, BackupFileName(fileName));
}
