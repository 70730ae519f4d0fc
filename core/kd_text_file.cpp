// Language text file. Choices made where the file format leaves room:
//  - Double-byte files follow GBK: a lead byte 0x81..0xFE together with a following trail byte
//    0x40..0x7E or 0x80..0xFE is one character. A lead byte before anything else (a quote, the
//    end of the text or of the file) stands alone, so no scan ever steps past the end.
//  - An escape's hex digits are taken from single-byte characters only; one that is missing (end
//    of the text, a double-byte character) counts as 0 and is not consumed.
//  - A backslash before a double-byte character drops the whole character.
//  - The file name is kept whole (Linux paths may be longer than 255 characters).
//  - A directory is a file that cannot be opened; a FIFO or other unseekable file fails the seek.
#include "core/kd_text_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/file_io.h"
#include "platform/win32.h"

namespace {

bool IsLeadByte(uint8_t c) { return c >= 0x81 && c <= 0xFE; }
bool IsTrailByte(uint8_t c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }

constexpr const char* kNoFileName = "NoFile";

TextFileDate Today() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  return TextFileDate{t.wDay, t.wMonth, t.wYear};
}

// The escaped form of a text as the reader decodes it.
void AppendEscaped(std::string& out, const char* text) {
  static const char kHex[] = "0123456789abcdef";
  for (const char* p = text; *p != '\0'; ++p) {
    const uint8_t c = static_cast<uint8_t>(*p);
    if (c == '"') {
      out += "\\'";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

// ---- TKDTextFile -------------------------------------------------------------------------------

TKDTextFile::TKDTextFile() : mErrorText(true) {
  try {
    mFileName = kNoFileName;
  } catch (...) {
    // "NoFile" fits the string's inline buffer; nothing to lose here.
  }
}

TKDTextFile::TKDTextFile(const char* fileName) {
  try {
    mFileName = fileName != nullptr ? fileName : "";
    mDoubleByte = mFileName.find(kDoubleByteMarker) != std::string::npos;
    Load();
  } catch (...) {
    mEntries.clear();
    mCount = 0;
    mLoadState = TF_NO_MEMORY;
  }
}

TKDTextFile::~TKDTextFile() = default;

void TKDTextFile::Load() {
  std::string bytes;
  switch (ReadWholeFile(mFileName, bytes, kTextFileMaxSize)) {
    case 0: break;
    case ENOENT: case EACCES: case EISDIR: case ENOTDIR: case ELOOP: case ENAMETOOLONG:
      mLoadState = TF_OPEN_FAILED;
      return;
    case EFBIG:
      mLoadState = TF_TOO_LARGE;
      return;
    case ENOMEM:
      mLoadState = TF_NO_MEMORY;
      return;
    default:
      mLoadState = TF_READ_FAILED;
      return;
  }
  const size_t length = bytes.size();
  // Exactly the file: every entry ends at its closing quote, so no scan needs a byte beyond.
  mpContents.reset(new (std::nothrow) char[length > 0 ? length : 1]);
  if (!mpContents) {
    mLoadState = TF_NO_MEMORY;
    return;
  }
  std::memcpy(mpContents.get(), bytes.data(), length);

  const char* const first = mpContents.get();
  const char* const last = first + length;
  size_t quotes = 0;
  for (const char* p = first; p < last; p += CharLength(p, last, mDoubleByte)) {
    if (*p == '"') ++quotes;
  }
  if (quotes % 2 != 0) {
    mpContents.reset();
    mLoadState = TF_ODD_QUOTES;
    return;
  }
  mCount = static_cast<uint16_t>(quotes / 2);  // at most 65535 / 2
  try {
    mEntries.assign(mCount, Leer);
  } catch (...) {
    mCount = 0;
    mpContents.reset();
    mLoadState = TF_NO_MEMORY;
    return;
  }
  InitPointerArray(length);
  mLoadState = TF_LOADED;
}

size_t TKDTextFile::CharLength(const char* p, const char* end, bool doubleByte) {
  if (doubleByte && end - p >= 2 && IsLeadByte(static_cast<uint8_t>(p[0])) &&
      IsTrailByte(static_cast<uint8_t>(p[1]))) {
    return 2;
  }
  return 1;
}

void TKDTextFile::InitPointerArray(size_t fileLength) {
  std::fill(mEntries.begin(), mEntries.end(), Leer);
  char* const first = mpContents.get();
  char* const last = first + fileLength;
  size_t index = 0;
  char* entry = nullptr;  // inside a quoted text: where it starts
  bool inside = false;
  for (char* p = first; p < last; p += CharLength(p, last, mDoubleByte)) {
    if (*p != '"') continue;
    if (!inside) {
      if (index >= mEntries.size()) {
        MessageBoxA(nullptr, "Windows can't display this language !", "Internal error in text file", MB_OK);
        return;
      }
      inside = true;
      entry = p + 1 < last ? p + 1 : nullptr;
    } else {
      inside = false;
      *p = '\0';
      if (entry != nullptr) mEntries[index] = TranslateString(entry);
      ++index;
    }
  }
}

char* TKDTextFile::TranslateString(char* text) const {
  if (text == nullptr) return nullptr;
  const char* const end = text + std::strlen(text);
  const char* in = text;
  char* out = text;
  while (in < end) {
    const size_t n = CharLength(in, end, mDoubleByte);
    if (n == 2) {
      *out++ = *in++;
      *out++ = *in++;
      continue;
    }
    if (*in != '\\') {
      *out++ = *in++;
      continue;
    }
    ++in;  // the backslash
    if (in == end) break;  // a trailing backslash is dropped
    const char c = *in;
    const size_t escaped = CharLength(in, end, mDoubleByte);
    in += escaped;
    if (escaped == 2) continue;  // an unknown escape: dropped with its character
    switch (c) {
      case '\'': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case 'a': *out++ = '\a'; break;
      case 'b': *out++ = '\b'; break;
      case 'f': *out++ = '\f'; break;
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      case 'v': *out++ = '\v'; break;
      case 'x': {
        uint8_t value = 0;
        for (int digit = 0; digit < 2; ++digit) {
          value = static_cast<uint8_t>(value << 4);
          if (in < end && CharLength(in, end, mDoubleByte) == 1) value |= ToHex(*in++);
        }
        *out++ = static_cast<char>(value);
        break;
      }
      default: break;  // dropped with its character
    }
  }
  *out = '\0';
  return text;
}

uint8_t TKDTextFile::ToHex(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

const char* TKDTextFile::operator[](uint16_t index) const {
  if (index < mEntries.size()) return mEntries[index];
  return mErrorText ? Error : Leer;
}

int32_t TKDTextFile::Int(uint16_t index) const {
  if (index >= mCount) return 0;
  const char* text = (*this)[index];
  const long long value = std::strtoll(text, nullptr, 10);  // saturates instead of overflowing
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

uint8_t TKDTextFile::Bool(uint16_t index, uint16_t position) const {
  if (index >= mCount) return 0;
  const char* text = (*this)[index];
  if (position >= std::strlen(text)) return 0;
  return static_cast<uint8_t>(text[position] - '0');
}

// ---- TKDWriteTextFile --------------------------------------------------------------------------

TKDWriteTextFile::TKDWriteTextFile(const char* fileName, TextFileDateSource dateSource)
    : TKDTextFile(fileName), mFileEntries(mCount), mDateSource(dateSource) {
  try {
    mAppended.reserve(kGrowBy);
  } catch (...) {
    // AppendString tries again.
  }
}

TKDWriteTextFile::~TKDWriteTextFile() = default;

const char* TKDWriteTextFile::operator[](uint16_t index) const {
  if (index < mFileEntries) return TKDTextFile::operator[](index);
  const size_t appended = static_cast<size_t>(index - mFileEntries);
  if (appended < mAppended.size()) return mAppended[appended].get();
  return Leer;
}

bool TKDWriteTextFile::AppendString(const char* text) {
  if (text == nullptr) text = "";
  if (mCount == UINT16_MAX) return false;  // the next number would not fit an index
  try {
    // At least kGrowBy more; by half the table beyond that, so that long runs stay linear.
    const size_t capacity = mAppended.capacity();
    if (mAppended.size() == capacity) mAppended.reserve(capacity + std::max<size_t>(kGrowBy, capacity / 2));
    const size_t length = std::strlen(text);
    std::unique_ptr<char[]> copy(new char[length + 1]);
    std::memcpy(copy.get(), text, length + 1);
    mAppended.push_back(std::move(copy));
  } catch (...) {
    return false;
  }
  ++mCount;
  mChanged = true;
  return true;
}

bool TKDWriteTextFile::WriteString(FILE* file, uint16_t appendedIndex) const {
  if (file == nullptr || appendedIndex >= mAppended.size()) return false;
  try {
    std::string escaped;
    AppendEscaped(escaped, mAppended[appendedIndex].get());
    return std::fwrite(escaped.data(), 1, escaped.size(), file) == escaped.size();
  } catch (...) {
    return false;
  }
}

uint8_t TKDWriteTextFile::WriteFile() {
  if (!mChanged) return 0;
  if (mLoadState != TF_LOADED && mLoadState != TF_OPEN_FAILED) return TF_WRITE_FAILED;
  // The whole batch first, so that its size is known before anything is written.
  std::string batch;
  try {
    TextFileDate date{0, 0, 0};
    try {
      date = mDateSource != nullptr ? mDateSource() : Today();
    } catch (...) {
      date = Today();
    }
    char line[96];
    std::snprintf(line, sizeof line, "*** Textdatei automatisch erweitert am %02d.%02d.%d ***\n", date.day,
                  date.month, date.year);
    batch += line;
    for (size_t i = mWritten; i < mAppended.size(); ++i) {
      std::snprintf(line, sizeof line, "%03u \"", static_cast<unsigned>(mFileEntries + i));
      batch += line;
      AppendEscaped(batch, mAppended[i].get());
      batch += "\"\n";
    }
  } catch (...) {
    return TF_WRITE_FAILED;
  }

  FILE* file = std::fopen(mFileName.c_str(), "a");
  if (file == nullptr) return TF_WRITE_FAILED;
  bool ok = std::fseek(file, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(file) : -1;
  // A file the reader refuses would cost every text of the program at its next start.
  ok = size >= 0 && static_cast<uint64_t>(size) + batch.size() <= kTextFileMaxSize;
  if (ok) ok = std::fwrite(batch.data(), 1, batch.size(), file) == batch.size();
  if (std::fclose(file) != 0) ok = false;
  if (!ok) return TF_WRITE_FAILED;
  mWritten = static_cast<uint16_t>(mAppended.size());
  mChanged = false;
  return 0;
}
