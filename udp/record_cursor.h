// TRecordCursor: the records of an open query result, read one after the other, their fields by
// name. The module list is imported through it; the database engine behind it is the
// implementation's business. TMemoryRecordCursor holds its records in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Raised by a cursor for a field it does not have, a read without a current record, or a value
// that does not convert.
class TRecordCursorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TRecordCursor {
 public:
  virtual ~TRecordCursor() = default;

  virtual size_t RecordCount() = 0;
  // Moves to the first record (Eof right away when there is none).
  virtual void First() = 0;
  virtual void Next() = 0;
  // True when the cursor stands past the last record.
  virtual bool Eof() = 0;

  // The field of the current record as text, none for a null value. Field names compare
  // case-insensitively. Character columns of fixed width come without their padding blanks.
  // Throws TRecordCursorError for an unknown field or when there is no current record.
  virtual std::optional<std::string> FieldValue(std::string_view name) = 0;

  // Null reads as empty text.
  virtual std::string FieldAsString(std::string_view name);
  // Null reads as 0. Throws TRecordCursorError unless the text (blanks at either end aside) is a
  // decimal integer of 32 bits.
  virtual int32_t FieldAsInteger(std::string_view name);
};

// An optional sign and at least one decimal digit, nothing else, within the 32-bit range.
bool DecimalToInt32(std::string_view text, int32_t& value);

class TMemoryRecordCursor : public TRecordCursor {
 public:
  // One record: (field name, value or none for null) in column order.
  using TRecord = std::vector<std::pair<std::string, std::optional<std::string>>>;

  TMemoryRecordCursor() = default;
  explicit TMemoryRecordCursor(std::vector<TRecord> records) : mRecords(std::move(records)) {}

  void Add(TRecord record) { mRecords.push_back(std::move(record)); }

  size_t RecordCount() override { return mRecords.size(); }
  void First() override { mCurrent = 0; }
  void Next() override {
    if (mCurrent < mRecords.size()) ++mCurrent;
  }
  bool Eof() override { return mCurrent >= mRecords.size(); }
  std::optional<std::string> FieldValue(std::string_view name) override;

  size_t Position() const { return mCurrent; }

 private:
  std::vector<TRecord> mRecords;
  size_t mCurrent = 0;
};
