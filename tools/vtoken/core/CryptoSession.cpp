/*
 * Gathers the pieces of a chained command into one buffer of at most MAX_CHAIN bytes and tells the
 * caller when the last is in.
 */
#include "vtoken/core/CryptoSession.h"

namespace vtoken {

uint16_t SDataChain::Take(const CApdu& apdu, uint16_t owner, bool& bLast) {
  ByteView piece = apdu.Data();
  bLast = false;
  switch (apdu.P2()) {
    case 0x00:
      if (piece.size() > MAX_CHAIN) {
        Close();
        return SW_WRONG_LENGTH;
      }
      Start(owner, piece);
      return SW_OK;
    case 0x01:
    case 0x02:
      if (!IsOpen(owner)) return SW_CONDITIONS_NOT_SATISFIED;
      // With 1000 bytes held, 24 more fit and 25 close the chain.
      if (piece.size() > MAX_CHAIN - data.size()) {
        Close();
        return SW_WRONG_LENGTH;
      }
      Append(piece);
      bLast = apdu.P2() == 0x02;
      return SW_OK;
    default:
      return SW_WRONG_P1P2;
  }
}

}  // namespace vtoken
