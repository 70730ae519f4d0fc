// TRecordCursor's typed field access (text and integer) over the engine's field values, and the
// strict decimal conversion the integer fields go through.

#include "udp/record_cursor.h"

#include "platform/ascii_text.h"

// On failure value is left untouched. A lone sign or empty text is rejected. Digits build up in 64
// bits. For example "-2147483648" reaches 2147483648, passes the loop bound, and is negated to
// INT32_MIN, while "2147483648" passes the loop but fails the range check after it.
bool DecimalToInt32(std::string_view text, int32_t& value) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Capping v at INT32_MAX + 1 keeps v * 10 + 9 well inside int64_t, however many digits follow.
    if (v > int64_t{INT32_MAX} + 1) return false;  // stop before a long text overflows v
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

std::string TRecordCursor::FieldAsString(std::string_view name) {
  std::optional<std::string> v = FieldValue(name);
  return v ? std::move(*v) : std::string();
}

int32_t TRecordCursor::FieldAsInteger(std::string_view name) {
  std::optional<std::string> v = FieldValue(name);
  if (!v) return 0;
  // Blanks are trimmed before conversion, but the error message quotes the untrimmed value.
  const std::string_view text = Trim(*v);
  int32_t result = 0;
  if (!DecimalToInt32(text, result)) {
    throw TRecordCursorError("field " + std::string(name) + ": '" + *v + "' is not an integer");
  }
  return result;
}

std::optional<std::string> TMemoryRecordCursor::FieldValue(std::string_view name) {
  // Reading after Eof throws as well, since Next stops mCurrent at the record count. Lookup
  // returns the first field whose name matches without regard to case.
  if (mCurrent >= mRecords.size()) throw TRecordCursorError("no current record");
  for (const auto& field : mRecords[mCurrent]) {
    if (EqualNoCase(field.first, name)) return field.second;
  }
  throw TRecordCursorError("no field " + std::string(name));
}
