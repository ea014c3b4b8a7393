#pragma once
// One exchange through a transport's hook, as the device frame makes it:
// data gets ulCapacity bytes of room and holds the reply data afterwards
// (nothing when the exchange failed in the transport).

#include <cstdint>
#include <vector>

#include "runtime/QvErrors.h"

namespace devtest {

template <class TTransport>
QVRESULT TransportExchange(TTransport& dev, const std::vector<uint8_t>& apdu, std::vector<uint8_t>& data,
                           uint32_t ulCapacity, uint32_t dwTimeMode = 1) {
  data.assign(ulCapacity, 0xEE);
  uint32_t ulLen = ulCapacity;
  const QVRESULT rv =
      dev.__SendAPDU(apdu.data(), static_cast<uint32_t>(apdu.size()), data.data(), &ulLen, dwTimeMode);
  data.resize(rv == QVR_OK || (rv & 0xFFFF0000) == QVR_CARD_SW_BASE ? ulLen : 0);
  return rv;
}

}  // namespace devtest
