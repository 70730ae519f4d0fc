// The module host list of the UDP server: which IPv4 node and which Id inside that node serve a
// module, found by module number (CNC number in the high byte, axis number in the low byte).
// Loaded from a host file ("KD_HOSTS.INI" by default) or imported from a module database, and
// written back to a host file. See udp/README.md for the file format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/module_number.h"
#include "platform/waitable_object.h"

class TRecordCursor;

// Results of LoadHostFile and LoadFromDataSet. 1..4 stop the load at the failing section or
// record (see TModuleDataBase); 5 and 6 report what a list of 0..4 could not express.
enum TModuleLoadResult : int {
  LOAD_OK = 0,
  LOAD_NO_ID = 1,            // a section has no "Id" key
  LOAD_BAD_IP = 2,           // no "Ip" key, or an address that is not a dotted quad
  LOAD_BAD_MODULE_NAME = 3,  // a section name is not a module number
  LOAD_EXCEPTION = 4,        // reading a section or record failed, e.g. an "Id" that is no integer
  LOAD_UNREADABLE = 5,       // the host file exists but cannot be read: the list is empty
  LOAD_TOO_MANY = 6,         // more than 65535 sections or records: the first 65535 are loaded
};

constexpr const char* kDefaultHostFileName = "KD_HOSTS.INI";
constexpr uint16_t kMaxModuleEntries = 0xFFFF;

struct TModuleHostEntry {
  uint16_t ModuleNumber = 0;
  // IPv4 address of the module's node, first dotted-quad field in the lowest byte.
  uint32_t IpAddress = 0;
  uint8_t Id = 0;  // the module's address inside its node
  std::optional<std::string> Name;  // spindle name for display; none when the file has none

  bool operator==(const TModuleHostEntry&) const = default;
};

class TModuleDataBase {
 public:
  // Loads the host file; its result goes to loadResult.
  TModuleDataBase(const char* hostFileName, int& loadResult);
  // Deep copy with a lock of its own.
  TModuleDataBase(const TModuleDataBase& other);
  TModuleDataBase& operator=(const TModuleDataBase&) = delete;
  ~TModuleDataBase();

  // Replaces the list with the sections of the file, in file order. A file that does not exist
  // (or an empty name) gives an empty list and LOAD_OK. On a failure the list keeps its full
  // length: entries before the failing section are loaded, the failing one partly, the rest are
  // all zero.
  int LoadHostFile(const char* fileName);
  // Replaces the list with the records of an open module query (fields "IP_ADRESSE", "ADRESSE",
  // "SPINDELNAME", "TYP", "STATION"); Ids are derived from the record types. The host file
  // name stays. Failures leave the list as LoadHostFile does.
  int LoadFromDataSet(TRecordCursor& dataSet);

  // The first entry of that module number: its address and Id. On a miss both are set to 0.
  bool FindModule(uint16_t moduleNumber, uint32_t& ipAddress, uint8_t& id) const;

  uint16_t GetCount() const;
  // A copy of the entry; an all-zero entry for an index at or past the count.
  TModuleHostEntry GetEntry(uint16_t index) const;
  // The file name of the last LoadHostFile.
  std::string GetHostFileName() const;
  // The section of the host file at which the last LoadHostFile stopped ("" when it did not).
  std::string GetFailedSection() const;

 private:
  void Reset(size_t count);

  mutable TCritSect mLock;  // guards the entries during load and lookup
  std::vector<TModuleHostEntry> mEntries;
  std::string mHostFileName;
  std::string mFailedSection;
};

// What a load result means, for messages ("a section has no Id key", ...).
const char* ModuleLoadResultText(int result);

// ---- module numbers, addresses and Ids as text --------------------------------------------------
// The parsers take the text as it stands (no blanks are skipped) and leave the result untouched
// when they fail.

// "C<cnc>A<axis>" in either case ("A<axis>" alone means CNC 0), or the module number in decimal
// (at most 65407, bit 7 clear). CNC below 256, axis below 128.
bool ParseModuleName(std::string_view text, uint16_t& moduleNumber);
// "C%uA%u": CNC number (high byte), axis number (low byte).
std::string FormatModuleName(uint16_t moduleNumber);
// Dotted quad, shorter than 20 characters, each field below 256 (an empty field is 0); field k
// goes to bits 8k..8k+7.
bool ParseIpAddress(std::string_view text, uint32_t& ipAddress);
// "%u.%u.%u.%u", lowest byte first.
std::string FormatIpAddress(uint32_t ipAddress);
// A decimal number 0..127.
bool ParseModuleId(std::string_view text, uint8_t& id);
std::string FormatModuleId(uint8_t id);

// ---- writing a host file ------------------------------------------------------------------------
// One row of the configuration grid: the cell texts of its four columns.
struct THostFileRow {
  std::string ModuleName;
  std::string Id;
  std::string IpAddress;
  std::string Name;
};

// Rows for every entry of the list, in list order (name column empty when there is no name).
std::vector<THostFileRow> HostFileRows(const TModuleDataBase& list);

// Writes the rows as a host file, one section per row in row order: section name, "Id" and "Ip"
// are the trimmed cells, "Name" the name cell unchanged and only when it is not empty; a row
// whose trimmed module cell is empty is skipped. An existing file is first renamed to the same
// name with the extension ".BAK" (replacing an older one). Nothing is written and false is
// returned when a cell holds a line break or a zero byte; false also when the file cannot be
// written, in which case an existing file stays as it was.
bool WriteHostFile(const char* fileName, const std::vector<THostFileRow>& rows);
// fileName with its extension replaced by ".BAK" (appended when it has none).
std::string BackupFileName(const std::string& fileName);
