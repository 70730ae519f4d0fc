// The host list the module query must give for the sample plant of udp/db/module_db.sql, worked
// out by hand from its rows, and a check of a list or a configuration grid against it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "udp/config_udp_dlg.h"
#include "udp/module_data_base.h"

struct TSamplePlantEntry {
  const char* Module;  // as the grid shows it
  uint16_t ModuleNumber;
  const char* Ip;
  uint32_t IpAddress;
  uint8_t Id;
  const char* Name;  // a null SPINDELNAME reads as empty
};

constexpr uint32_t SampleIp(uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3) {
  return f0 | (f1 << 8) | (f2 << 16) | (f3 << 24);
}

// The query sorts by ADRESSE (CNC * 256 + axis); the module of station 9 has no STD row and is
// left out by the join. Ids:
// - station 1 ('M'): 257 starts a run (0); 258 and 260 follow on the same station: 258 - 257 = 1,
//   260 - 257 = 3 (axis 3 is missing, the Id is still the distance);
// - station 2 ('S'): always 0;
// - station 3 ('M'): the previous type is 'S', so 769 starts a new run (0); 770 gives 1;
// - station 4 ('M'): another station, so 771 starts a run (0); 772 gives 1;
// - stations 5 to 8 ('V'): 10.1.1.10 starts a run after the 'M' records (0); .12 is 2 from the
//   base; .20 is 10 from it, so it starts a run (0); .21 is 1 from the new base.
// 'Mitte ' keeps its blank: SPINDELNAME is a VARCHAR, only fixed-width columns lose padding.
inline const std::vector<TSamplePlantEntry>& SamplePlant() {
  static const std::vector<TSamplePlantEntry> entries = {
      {"C1A1", 0x0101, "192.168.10.20", SampleIp(192, 168, 10, 20), 0, "Spindel links"},
      {"C1A2", 0x0102, "192.168.10.20", SampleIp(192, 168, 10, 20), 1, ""},
      {"C1A4", 0x0104, "192.168.10.20", SampleIp(192, 168, 10, 20), 3, "Reitstock"},
      {"C2A1", 0x0201, "192.168.10.21", SampleIp(192, 168, 10, 21), 0, "Mitte "},
      {"C3A1", 0x0301, "192.168.10.30", SampleIp(192, 168, 10, 30), 0, "Spindel 1"},
      {"C3A2", 0x0302, "192.168.10.30", SampleIp(192, 168, 10, 30), 1, "Spindel 2"},
      {"C3A3", 0x0303, "192.168.10.31", SampleIp(192, 168, 10, 31), 0, "Spindel 3"},
      {"C3A4", 0x0304, "192.168.10.31", SampleIp(192, 168, 10, 31), 1, "Spindel 4"},
      {"C4A1", 0x0401, "10.1.1.10", SampleIp(10, 1, 1, 10), 0, "Lader 1"},
      {"C4A2", 0x0402, "10.1.1.12", SampleIp(10, 1, 1, 12), 2, "Lader 2"},
      {"C4A3", 0x0403, "10.1.1.20", SampleIp(10, 1, 1, 20), 0, "Lader 3"},
      {"C4A4", 0x0404, "10.1.1.21", SampleIp(10, 1, 1, 21), 1, "Lader 4"},
  };
  return entries;
}

inline void ExpectSamplePlant(const TModuleDataBase& list) {
  const std::vector<TSamplePlantEntry>& plant = SamplePlant();
  ASSERT_EQ(list.GetCount(), plant.size());
  for (uint16_t i = 0; i < plant.size(); ++i) {
    const TSamplePlantEntry& e = plant[i];
    EXPECT_EQ(list.GetEntry(i),
              (TModuleHostEntry{e.ModuleNumber, e.IpAddress, e.Id, std::string(e.Name)}))
        << e.Module;
  }
}

// Rows 1..n of the grid in list order, then the one empty row.
inline void ExpectSamplePlantGrid(const TConfigUdpDlg& dlg) {
  const std::vector<TSamplePlantEntry>& plant = SamplePlant();
  ASSERT_EQ(dlg.RowCount(), static_cast<int>(plant.size()) + 2);
  for (size_t i = 0; i < plant.size(); ++i) {
    const int row = static_cast<int>(i) + 1;
    const TSamplePlantEntry& e = plant[i];
    EXPECT_EQ(dlg.CellText(row, TConfigUdpDlg::COL_MODULE), std::string("  ") + e.Module);
    EXPECT_EQ(dlg.CellText(row, TConfigUdpDlg::COL_ID), "  " + std::to_string(e.Id)) << e.Module;
    EXPECT_EQ(dlg.CellText(row, TConfigUdpDlg::COL_IP), std::string("  ") + e.Ip) << e.Module;
    EXPECT_EQ(dlg.CellText(row, TConfigUdpDlg::COL_NAME), e.Name) << e.Module;
  }
  EXPECT_EQ(dlg.CellText(static_cast<int>(plant.size()) + 1, TConfigUdpDlg::COL_MODULE), "");
}
