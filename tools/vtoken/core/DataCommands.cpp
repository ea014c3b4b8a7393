/*
 * Answers the device-data commands from the card image: the dispatcher picks a handler by INS, and
 * the handler checks header and length before it reads or changes the image's data. The handlers
 * themselves write wSW only to refuse, so success rests on the SW_OK that SReply starts with.
 */
#include "vtoken/core/DataCommands.h"

#include <algorithm>

namespace vtoken {

namespace {

void GetData(CCardOS& os, const CApdu& apdu, SReply& reply) {
  const SCardIdentity& id = os.Image().Identity();
  if (apdu.HasData()) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (apdu.P1() != 0x00) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  switch (apdu.P2()) {
    case 0x00:
      reply.data = id.snBlock;
      break;
    case 0x03:
      // The same 06, length, label form that PutData takes.
      reply.data = {0x06, static_cast<uint8_t>(id.label.size())};
      reply.data.insert(reply.data.end(), id.label.begin(), id.label.end());
      break;
    case 0x04:
      reply.data = id.cosVersion;
      break;
    case 0x05:
      reply.data = id.cosDate;
      break;
    case 0x06:
      reply.data = id.devAuthAlg;
      break;
    case 0x07:
      reply.data = id.capabilities;
      break;
    default:
      reply.wSW = SW_WRONG_P1P2;
      return;
  }
  os.FitToLe(apdu, reply);
}

void PutData(CCardOS& os, const CApdu& apdu, SReply& reply) {
  if (apdu.P1() != 0x00 || apdu.P2() != 0x03) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  ByteView d = apdu.Data();
  // Two header bytes and 1 to 32 label bytes, so a label cannot be emptied.
  if (!apdu.HasData() || d.size() < 3 || d.size() > 34) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  // The length byte must cover exactly the rest: 3 for 5 bytes of data.
  if (d[0] != 0x06 || d[1] != d.size() - 2) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  os.Image().Identity().label.assign(d.begin() + 2, d.end());
}

// V1: 80 26 00 00 free space. V2: 80 26 00 00 total, 80 26 01 00 free.
void Space(CCardOS& os, const CApdu& apdu, SReply& reply) {
  const bool bV1 = os.Generation() == EGeneration::V1;
  if (apdu.HasData()) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (apdu.P2() != 0x00 || apdu.P1() > (bV1 ? 0x00 : 0x01)) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  const bool bTotal = !bV1 && apdu.P1() == 0x00;
  const uint64_t value = bTotal ? os.Image().Identity().dwTotalSpace : os.Image().FreeSpace();
  const uint32_t le = apdu.Le();
  // Le of 2 to 4 sets the answer's width; otherwise V1 gives 2 bytes and V2 gives 4.
  const size_t n = le >= 2 && le <= 4 ? le : (bV1 ? 2 : 4);
  const uint64_t max = (uint64_t{1} << (8 * n)) - 1;
  // Saturates instead of dropping high bytes: in 2 bytes, 70000 answers FF FF, not 11 70.
  const uint64_t v = std::min(value, max);
  for (size_t i = 0; i < n; ++i) reply.data.push_back(static_cast<uint8_t>(v >> (8 * (n - 1 - i))));
}

}  // namespace

// True means the command was taken, even if refused; on false the reply is untouched.
bool HandleDataCommand(CCardOS& os, const CApdu& apdu, SReply& reply) {
  if (apdu.Cla() != 0x80) return false;
  switch (apdu.Ins()) {
    case 0x32:
      GetData(os, apdu, reply);
      return true;
    case 0x30:
      PutData(os, apdu, reply);
      return true;
    case 0x26:
      Space(os, apdu, reply);
      return true;
    default:
      return false;
  }
}

}  // namespace vtoken
