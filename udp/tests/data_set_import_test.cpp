// Importing the list from a module query over an in-memory cursor: the Ids of 'M', 'S' and 'V'
// runs, names, result codes with the partly filled list, the cursor's position after a bad
// address, and a cursor that fails.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "udp/module_data_base.h"
#include "udp/record_cursor.h"

namespace {

// Tests TModuleDataBase::LoadFromDataSet by filling a TMemoryRecordCursor from tables of rows and
// then reading the list back through GetCount, GetEntry and FindModule. Ip packs four octets with
// the first one in the lowest byte, so Ip(10, 1, 1, 1) is 0x0101010A, the form in which loaded
// addresses are compared. Record turns a Row into named fields, and Cursor adds the records and
// steps onto the first one. Within a test every load goes into the fixture's one list. The cases
// cover how each type letter sets the Id, how numbers and names convert, each result code, and
// what the list holds after a failure.
constexpr uint32_t Ip(uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3) {
  return f0 | (f1 << 8) | (f2 << 16) | (f3 << 24);
}

// One record of the module query, in its column order.
struct Row {
  const char* station;
  const char* adresse;
  // SPINDELNAME is optional so that a row can give the loader a null field; the second entry of
  // EntriesNamesAndModuleNumbers does this and expects an empty name.
  std::optional<std::string> spindelname;
  const char* ip;
  const char* typ;
};

// A record missing a field cannot be made here, so ConversionAndFieldFailuresGiveFour writes those
// records out by hand.
TMemoryRecordCursor::TRecord Record(const Row& r) {
  return {{"STATION", std::string(r.station)},
          {"ADRESSE", std::string(r.adresse)},
          {"SPINDELNAME", r.spindelname},
          {"IP_ADRESSE", std::string(r.ip)},
          {"TYP", std::string(r.typ)}};
}

TMemoryRecordCursor Cursor(const std::vector<Row>& rows) {
  TMemoryRecordCursor cursor;
  for (const Row& r : rows) cursor.Add(Record(r));
  cursor.Next();  // the loader must move to the first record itself
  return cursor;
}

// An empty list to import into.
class ImportTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so mResult must come before mList to exist when
  // it is passed to the constructor by reference.
  int mResult = -1;
  TModuleDataBase mList{nullptr, mResult};

  // Reads each entry's Id in list order, the value IdsByType compares; the uint16_t index covers
  // every count up to the limit of 65535.
  std::vector<uint8_t> Ids() const {
    std::vector<uint8_t> ids;
    for (uint16_t i = 0; i < mList.GetCount(); ++i) ids.push_back(mList.GetEntry(i).Id);
    return ids;
  }
};

// One row of the IdsByType table: a label for the failure message, the records to load and the Ids
// expected in list order.
struct IdCase {
  const char* what;
  std::vector<Row> rows;
  std::vector<uint8_t> ids;
};

TEST_F(ImportTest, IdsByType) {
  // Worked example, 8-bit case: addresses 272 and 261 are 0x0110 and 0x0105, so the second Id is
  // 0x05 - 0x10 wrapped to 245; in the first 'V' case .12 is two above the base .10, giving 2,
  // while .20 starts a new run with 0.
  const IdCase cases[] = {
      {"'M' run on one station",
       {{"7", "257", "", "10.1.1.1", "M"},    // 0x0101
        {"7", "258", "", "10.1.1.1", "M"},    // 0x0102
        {"7", "259", "", "10.1.1.1", "M"}},   // 0x0103
       {0, 1, 2}},
      {"'M' on another station starts a run",
       {{"7", "257", "", "10.1.1.1", "M"}, {"8", "258", "", "10.1.1.2", "M"},
        {"8", "260", "", "10.1.1.2", "M"}},
       {0, 0, 2}},
      {"lower-case type letter",
       {{"7", "257", "", "10.1.1.1", "m"}, {"7", "258", "", "10.1.1.1", "mod"}},
       {0, 1}},
      {"'M' Id in 8-bit arithmetic",  // 0x05 - 0x10 = -11 = 245
       {{"7", "272", "", "10.1.1.1", "M"}, {"7", "261", "", "10.1.1.1", "M"}},
       {0, 245}},
      {"'S' ends an 'M' run",
       {{"7", "257", "", "10.1.1.1", "M"}, {"7", "258", "", "10.1.1.1", "S"},
        {"7", "259", "", "10.1.1.1", "M"}},
       {0, 0, 0}},
      {"'V' run: .10, .12, then .20 starts anew",
       {{"1", "257", "", "10.1.1.10", "V"}, {"2", "258", "", "10.1.1.12", "V"},
        {"3", "259", "", "10.1.1.20", "V"}},
       {0, 2, 0}},
      {"'V' distances 1 and 3 from the base; 4 starts anew",
       {{"1", "257", "", "10.1.1.10", "V"}, {"1", "258", "", "10.1.1.11", "V"},
        {"1", "259", "", "10.1.1.13", "V"}, {"1", "260", "", "10.1.1.14", "V"},
        {"1", "261", "", "10.1.1.15", "V"}},
       {0, 1, 3, 0, 1}},
      {"'V' in another subnet or below the base starts anew",
       {{"1", "257", "", "10.1.1.10", "V"}, {"1", "258", "", "10.1.2.11", "V"},
        {"1", "259", "", "10.1.2.10", "V"}, {"1", "260", "", "10.1.2.10", "V"}},
       {0, 0, 0, 0}},
      {"'V' after another type starts anew",
       {{"1", "257", "", "10.1.1.10", "V"}, {"1", "258", "", "10.1.1.11", "X"},
        {"1", "259", "", "10.1.1.11", "V"}, {"1", "260", "", "10.1.1.12", "V"}},
       {0, 0, 0, 1}},
      {"other and empty type letters",
       {{"7", "257", "", "10.1.1.1", "Q"}, {"7", "258", "", "10.1.1.1", ""}},
       {0, 0}},
  };
  // Each case loads into the same mList, so a load must replace the whole previous list; a
  // leftover entry would show up as an extra Id.
  for (const IdCase& c : cases) {
    TMemoryRecordCursor cursor = Cursor(c.rows);
    EXPECT_EQ(mList.LoadFromDataSet(cursor), LOAD_OK) << c.what;
    EXPECT_EQ(Ids(), c.ids) << c.what;
  }
}

TEST_F(ImportTest, EntriesNamesAndModuleNumbers) {
  // The address "10.0..5" shows that an empty octet is read as 0, as the expected Ip(10, 0, 0, 5)
  // requires.
  TMemoryRecordCursor cursor = Cursor({
      {"1", "258", "Spindel 1", "192.168.0.7", "S"},
      {"1", "66051", std::nullopt, "10.0..5", "S"},  // 0x10203: low 16 bits 0x0203
      {"1", "-1", "", "1.2.3.4", "S"},               // 0xFFFF
      {"1", " 513 ", "x", "1.2.3.5", "S"},           // blanks around an integer are dropped
  });
  ASSERT_EQ(mList.LoadFromDataSet(cursor), LOAD_OK);
  ASSERT_EQ(mList.GetCount(), 4);
  // Every expected Id is 0 because type 'S' never continues a run, as IdsByType shows.
  const TModuleHostEntry expected[] = {
      {0x0102, Ip(192, 168, 0, 7), 0, "Spindel 1"},
      {0x0203, Ip(10, 0, 0, 5), 0, ""},  // a null name is set, empty
      {0xFFFF, Ip(1, 2, 3, 4), 0, ""},
      {0x0201, Ip(1, 2, 3, 5), 0, "x"},
  };
  for (uint16_t i = 0; i < 4; ++i) EXPECT_EQ(mList.GetEntry(i), expected[i]) << i;
  EXPECT_EQ(mList.GetHostFileName(), "");  // the file name is only the file loader's
  uint32_t ip = 0;
  // id starts at 9 so that the check below proves FindModule wrote the 0 rather than leaving the
  // variable untouched.
  uint8_t id = 9;
  EXPECT_TRUE(mList.FindModule(0x0203, ip, id));
  EXPECT_EQ(ip, Ip(10, 0, 0, 5));
  EXPECT_EQ(id, 0);
}

TEST_F(ImportTest, BadAddressStopsAfterAdvancingTheCursor) {
  TMemoryRecordCursor cursor = Cursor({
      {"7", "257", "A", "10.1.1.1", "M"},
      {"7", "258", "B", "10.1.1", "M"},
      {"7", "259", "C", "10.1.1.1", "M"},
      {"7", "260", "D", "10.1.1.1", "M"},
  });
  EXPECT_EQ(mList.LoadFromDataSet(cursor), LOAD_BAD_IP);
  // Position 2 shows that the loader moved the cursor on from the bad second record before
  // returning.
  EXPECT_EQ(cursor.Position(), 2u);
  // The list keeps all four slots, sized from the record count up front; only the entry before the
  // bad address is filled, the rest stay default.
  ASSERT_EQ(mList.GetCount(), 4);
  EXPECT_EQ(mList.GetEntry(0), (TModuleHostEntry{0x0101, Ip(10, 1, 1, 1), 0, "A"}));
  for (uint16_t i = 1; i < 4; ++i) EXPECT_EQ(mList.GetEntry(i), TModuleHostEntry{}) << i;
}

TEST_F(ImportTest, ConversionAndFieldFailuresGiveFour) {
  const struct {
    const char* what;
    TMemoryRecordCursor::TRecord bad;
  } cases[] = {
      {"ADRESSE not an integer", Record({"7", "C1A2", "", "10.1.1.2", "S"})},
      {"STATION not an integer", Record({"x", "258", "", "10.1.1.2", "S"})},
      {"no TYP field",
       {{"STATION", "7"}, {"ADRESSE", "258"}, {"SPINDELNAME", "B"}, {"IP_ADRESSE", "10.1.1.2"}}},
      {"no IP_ADRESSE field", {{"STATION", "7"}, {"ADRESSE", "258"}, {"TYP", "S"}}},
  };
  for (const auto& c : cases) {
    // These cursors are not advanced with Next before the load, yet the first record still becomes
    // entry 0.
    TMemoryRecordCursor cursor;
    cursor.Add(Record({"7", "257", "A", "10.1.1.1", "S"}));
    cursor.Add(c.bad);
    cursor.Add(Record({"7", "259", "C", "10.1.1.3", "S"}));
    EXPECT_EQ(mList.LoadFromDataSet(cursor), LOAD_EXCEPTION) << c.what;
    ASSERT_EQ(mList.GetCount(), 3) << c.what;
    EXPECT_EQ(mList.GetEntry(0), (TModuleHostEntry{0x0101, Ip(10, 1, 1, 1), 0, "A"})) << c.what;
    // Loading stops at the bad middle record, so the third slot stays default even though its
    // record is valid.
    EXPECT_EQ(mList.GetEntry(2), TModuleHostEntry{}) << c.what;
  }
}

// A cursor that claims more records than it holds, or fails on every call.
class LyingCursor : public TMemoryRecordCursor {
 public:
  using TMemoryRecordCursor::TMemoryRecordCursor;
  // Reporting two more records than it holds makes the loader size the list for 3 and then run out
  // of records after the first.
  size_t RecordCount() override {
    if (mFailCount) throw TRecordCursorError("connection lost");
    return TMemoryRecordCursor::RecordCount() + 2;
  }
  bool mFailCount = false;
};

TEST_F(ImportTest, CursorShorterThanItsCountOrFailing) {
  LyingCursor cursor({Record({"7", "257", "A", "10.1.1.1", "S"})});
  EXPECT_EQ(mList.LoadFromDataSet(cursor), LOAD_EXCEPTION);
  ASSERT_EQ(mList.GetCount(), 3);
  EXPECT_EQ(mList.GetEntry(0).ModuleNumber, 0x0101);
  EXPECT_EQ(mList.GetEntry(1), TModuleHostEntry{});

  // When the count itself throws, the loader ends with an empty list and the 3 entries of the
  // previous load are gone.
  cursor.mFailCount = true;
  EXPECT_EQ(mList.LoadFromDataSet(cursor), LOAD_EXCEPTION);
  EXPECT_EQ(mList.GetCount(), 0);
}

TEST_F(ImportTest, EmptyResultAndReplacingAFileList) {
  // An empty cursor loads as success, without Next being called first.
  TMemoryRecordCursor empty;
  EXPECT_EQ(mList.LoadFromDataSet(empty), LOAD_OK);
  EXPECT_EQ(mList.GetCount(), 0);

  TMemoryRecordCursor one = Cursor({{"7", "257", "A", "10.1.1.1", "S"}});
  ASSERT_EQ(mList.LoadFromDataSet(one), LOAD_OK);
  TMemoryRecordCursor other = Cursor({{"7", "1023", "B", "10.1.1.9", "S"}});
  // The second load replaces the first, so the single entry left is the one with module number
  // 1023.
  ASSERT_EQ(mList.LoadFromDataSet(other), LOAD_OK);
  ASSERT_EQ(mList.GetCount(), 1);
  EXPECT_EQ(mList.GetEntry(0).ModuleNumber, 1023);
}

TEST_F(ImportTest, AtMost65535Records) {
  TMemoryRecordCursor cursor;
  // 65536 records are one more than the list can hold: the load reports LOAD_TOO_MANY and keeps
  // the first 65535, the last at index 65534.
  for (int i = 0; i < 65536; ++i) cursor.Add(Record({"1", "257", "", "10.0.0.1", "S"}));
  EXPECT_EQ(mList.LoadFromDataSet(cursor), LOAD_TOO_MANY);
  EXPECT_EQ(mList.GetCount(), 65535);
  EXPECT_EQ(mList.GetEntry(65534).ModuleNumber, 0x0101);
}

}  // namespace
