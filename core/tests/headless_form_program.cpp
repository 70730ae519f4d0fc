// A server program on the main-window base, run headless by the tests: a list that answers every
// command with Ok, the common settings under KD_HEADLESS_SERVER.

#include "core/headless_view.h"
#include "core/text_file_location.h"

namespace {

class OkServer : public TDncServer {
 public:
  OkServer() : TDncServer("KD_HEADLESS_SERVER", 2, nullptr) {}
  void ExecuteCommand(TJ5_DRIVER_CMD& cmd) override { cmd.Status = ST_OK; }
};

class HeadlessForm : public TMainFormBase {
 public:
  using TMainFormBase::TMainFormBase;
  void CreateServer() override { mpServer = std::make_unique<OkServer>(); }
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
