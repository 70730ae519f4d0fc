// Encoding and decoding of the statistics parameter block of a command record at its named
// offsets, in the byte order of the wire.
#include "core/dnc_record.h"

void EncodeStatPars(const KD_DNC_STAT_PARS& s, uint8_t out[kStatParsSize]) {
  dnc::PutU32(out + 0, s.Commands);
  dnc::PutU32(out + 4, s.Repeats);
  dnc::PutU32(out + 8, s.Errors);
}

KD_DNC_STAT_PARS DecodeStatPars(const uint8_t in[kStatParsSize]) {
  KD_DNC_STAT_PARS s;
  s.Commands = dnc::GetU32(in + 0);
  s.Repeats = dnc::GetU32(in + 4);
  s.Errors = dnc::GetU32(in + 8);
  return s;
}
