// A server program on the main-window base, run headless by the tests: a transport whose every
// DNC telegram succeeds and counts as a command, the DNC trace into the "LogFile" setting, the
// common settings under KD_HEADLESS_SERVER.

#include "core/fieldbus_server.h"
#include "core/headless_view.h"
#include "core/text_file_location.h"

namespace {

class OkServer : public TFieldBusServer {
 public:
  explicit OkServer(const std::string& traceFile)
      : TFieldBusServer("KD_HEADLESS_SERVER", 2, nullptr, traceFile.empty() ? nullptr : traceFile.c_str()) {}
  uint8_t DNC_Command(TJ5_DRV_DNC_PARAMS&) override {
    ++Commands;
    return ST_OK;
  }
};

class HeadlessForm : public TMainFormBase {
 public:
  using TMainFormBase::TMainFormBase;
  void CreateServer() override { mpServer = std::make_unique<OkServer>(LogFileName()); }
  void ConfigureDriver() override {}
  void ReadSettings() override { ReadCommonSettings("KD_HEADLESS_SERVER"); }
  void WriteSettings() override { WriteCommonSettings("KD_HEADLESS_SERVER"); }
};

}  // namespace

int main(int argc, char** argv) {
  THeadlessView view("dnctest");
  HeadlessForm form(view, TCommandLine(argc, argv), ProgramPath());
  return RunHeadless(form, view);
}
