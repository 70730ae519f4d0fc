// TKDTextFile: the language text file from which a server takes its user-visible texts by number.
// The entries are the texts between pairs of double quotes, in file order; everything outside the
// quotes is ignored. TKDWriteTextFile adds entries and appends them to the file.
//
// No operation throws. Load failures show only in the load state; an index without an entry
// yields the empty text or "<TextError>".
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Load states.
enum : uint8_t {
  TF_LOADED = 0,       // also for an object constructed without a file
  TF_OPEN_FAILED = 2,  // the file could not be opened (or is a directory)
  TF_READ_FAILED = 3,  // seek or read failed
  TF_TOO_LARGE = 4,    // 65536 bytes or more
  TF_ODD_QUOTES = 5,   // odd number of double-quote characters
  TF_NO_MEMORY = 6,
};
// Result of TKDWriteTextFile::WriteFile besides 0.
constexpr uint8_t TF_WRITE_FAILED = 7;

constexpr size_t kTextFileMaxSize = 65535;
// A name containing this is a double-byte (GBK) file.
constexpr const char* kDoubleByteMarker = ".CHN";

class TKDTextFile {
 public:
  static constexpr const char* Leer = "";
  static constexpr const char* Error = "<TextError>";

  // No file: name "NoFile", no entries, every index answers "<TextError>".
  TKDTextFile();
  // Loads the file; an index without an entry answers the empty text.
  explicit TKDTextFile(const char* fileName);
  virtual ~TKDTextFile();

  TKDTextFile(const TKDTextFile&) = delete;
  TKDTextFile& operator=(const TKDTextFile&) = delete;

  virtual const char* operator[](uint16_t index) const;

  // The entry as a decimal number: its leading number (saturated to the i32 range), 0 if it has
  // none or the index has no entry.
  int32_t Int(uint16_t index) const;
  // The character at position of the entry minus '0'; 0 beyond the entry's end or without entry.
  uint8_t Bool(uint16_t index, uint16_t position) const;

  const char* GetFileName() const { return mFileName.c_str(); }
  uint16_t GetCount() const { return mCount; }
  uint8_t GetLoadState() const { return mLoadState; }
  bool IsDoubleByte() const { return mDoubleByte; }

  // Unescapes a 0-terminated text in place (by this file's double-byte rule) and returns it.
  char* TranslateString(char* text) const;
  // Value of one hexadecimal digit, 0 for any other character.
  static uint8_t ToHex(char c);
  // Length of the character at p (1 or 2) under the double-byte rule, never reaching end.
  static size_t CharLength(const char* p, const char* end, bool doubleByte);

 protected:
  // Builds the entry table over the loaded contents of the given length.
  void InitPointerArray(size_t fileLength);

  std::string mFileName;
  std::vector<const char*> mEntries;  // into mpContents, or Leer
  uint16_t mCount = 0;
  uint8_t mLoadState = TF_LOADED;
  bool mErrorText = false;  // out-of-range answers "<TextError>" instead of the empty text
  bool mDoubleByte = false;
  std::unique_ptr<char[]> mpContents;  // the file; closing quotes become 0 bytes

 private:
  void Load();
};

struct TextFileDate {
  int day, month, year;
};
using TextFileDateSource = TextFileDate (*)();  // null: today's local date

class TKDWriteTextFile : public TKDTextFile {
 public:
  static constexpr uint16_t kGrowBy = 10;

  explicit TKDWriteTextFile(const char* fileName, TextFileDateSource dateSource = nullptr);
  ~TKDWriteTextFile() override;

  // Entries of the file, then the appended texts; beyond them the empty text.
  const char* operator[](uint16_t index) const override;

  // Stores a copy of text as entry number GetCount(). False if memory runs out or the entry
  // numbers are used up.
  bool AppendString(const char* text);
  bool HasChanged() const { return mChanged; }
  uint16_t GetFileEntries() const { return mFileEntries; }

  // Appends the texts not yet written, under one header line. 0 if nothing changed or all was
  // written; TF_WRITE_FAILED if the file could not be opened, a write failed, the file would grow
  // beyond what the reader loads, or the file's own entries were not read (load state other than
  // loaded or not found), so that new numbers would not match the file.
  uint8_t WriteFile();
  // Writes the appended text at appendedIndex (0 = the first appended), escaped.
  bool WriteString(FILE* file, uint16_t appendedIndex) const;

 private:
  bool mChanged = false;
  uint16_t mFileEntries = 0;
  uint16_t mWritten = 0;  // appended texts already in the file
  std::vector<std::unique_ptr<char[]>> mAppended;  // owned copies; their addresses never move
  TextFileDateSource mDateSource;
};
