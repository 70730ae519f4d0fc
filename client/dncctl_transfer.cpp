// dncctl's commands of several records: terminal text in pieces of a record each, system memory
// read block by block, and the system load; every record goes through the caller's submit function.
#include "client/dncctl_transfer.h"

#include "client/dnc_client.h"

namespace dncctl {

TextResult SendTerminalText(Target t, std::string_view text, const Submitter& submit) {
  TextResult r;
  for (const Record& rec : TermOutRecords(t, text)) {
    // submit overwrites the record it is handed with the answer, so a copy keeps the request for
    // the records list.
    Record ans = rec;
    r.client = submit(ans);
    // A transport error stops before its record is kept; a record with a non-Ok status is kept and
    // then ends the loop, so r.records shows where it stopped.
    if (r.client != DNC_CLIENT_OK) break;
    r.records.push_back({rec, ans});
    r.sent += TermOutSent(ans);
    r.status = Status(ans);
    if (r.status != ST_OK) break;
  }
  return r;
}

ReadResult ReadSysMemory(Target t, uint32_t address, uint64_t count, const Submitter& submit) {
  ReadResult r;
  for (const Piece& piece : Pieces(count, kSysPiece)) {
    // The address is kept to 32 bits, as the record's address field is.
    const auto at = static_cast<uint32_t>(address + piece.offset);
    Record ans = GetSysBlockRecord(t, at, static_cast<uint16_t>(piece.length));
    r.client = submit(ans);
    if (r.client != DNC_CLIENT_OK) break;
    r.status = Status(ans);
    // r.bytes keeps the bytes of every block read before the failing one, and failedAddress names
    // that block's start.
    if (r.status != ST_OK) {
      r.failedAddress = at;
      break;
    }
    const auto got = SysBlockBytes(ans);
    r.bytes.insert(r.bytes.end(), got.begin(), got.end());
  }
  return r;
}

SysLoadResult RunSysLoad(Target t, std::span<const uint8_t> image, uint32_t address, std::span<const uint8_t> axes,
                         bool reset, const Submitter& submit, const std::function<void(size_t)>& progress) {
  SysLoadResult r;
  const Record init = InitSysLoadRecord(t, axes);
  Record initAns = init;
  // Without an answer to the init nothing else is sent; each later transport error also returns at
  // once, without the exit record.
  if ((r.client = submit(initAns)) != DNC_CLIENT_OK) return r;
  r.steps.push_back({init, initAns});
  r.initStatus = r.status = Status(initAns);

  // Links whose loader runs on the module's terminal (USB, RS-485) start it here; the others
  // answer Ok without doing anything.
  if (r.initStatus == ST_OK) {
    const Record start = StartSysLoadRecord(t);
    Record startAns = start;
    if ((r.client = submit(startAns)) != DNC_CLIENT_OK) return r;
    r.steps.push_back({start, startAns});
    r.startStatus = r.status = Status(startAns);
  }

  // Blocks go out only when init and, if sent, start both answered Ok.
  if (r.status == ST_OK) {
    for (const Piece& piece : Pieces(image.size(), kSysPiece)) {
      const auto at = static_cast<uint32_t>(address + piece.offset);
      Record ans = SendSysBlockRecord(t, at, image.subspan(static_cast<size_t>(piece.offset), piece.length));
      if ((r.client = submit(ans)) != DNC_CLIENT_OK) return r;
      r.blockStatus = Status(ans);
      if (r.blockStatus != ST_OK) {
        r.status = r.blockStatus;
        r.failedAddress = at;
        break;
      }
      r.sent += piece.length;
      ++r.blocks;
      // progress receives the total of bytes sent so far, not the size of this block.
      if (progress) progress(r.sent);
    }
  }

  // The exit record is sent whether the blocks succeeded or not, so a load that began is always
  // closed on the server.
  const Record exit = ExitSysLoadRecord(t, reset);
  Record exitAns = exit;
  if ((r.client = submit(exitAns)) != DNC_CLIENT_OK) return r;
  r.steps.push_back({exit, exitAns});
  r.exitStatus = Status(exitAns);
  // status keeps the first failure; the exit status counts only when everything before it was Ok.
  if (r.status == ST_OK) r.status = r.exitStatus;
  if (r.exitStatus == ST_OK) r.list = ExitSysLoadList(exitAns);
  return r;
}

}  // namespace dncctl
