#include "vtoken/core/Apdu.h"

namespace vtoken {

bool CApdu::Parse(ByteView cmd) {
  *this = CApdu();
  if (cmd.size() < 4) return false;
  for (size_t i = 0; i < 4; ++i) m_header[i] = cmd[i];
  if (cmd.size() == 4) return true;
  m_bHasP3 = true;
  m_p3 = cmd[4];
  if (cmd.size() == 5) {
    m_le = m_p3;
    return true;
  }
  size_t lc = m_p3;
  size_t start = 5;
  if (lc == 0) {
    // Short Lc 0 carries no data, so P3 = 00 followed by more bytes can only
    // be the extended form.
    if (cmd.size() < 7) return false;
    lc = (static_cast<size_t>(cmd[5]) << 8) | cmd[6];
    start = 7;
    m_bExtended = true;
  }
  const size_t rest = cmd.size() - start;
  if (rest == lc) {
    // Case 3: data only.
  } else if (!m_bExtended && rest == lc + 1) {
    m_le = cmd[start + lc];
  } else if (m_bExtended && rest == lc + 2) {
    m_le = (static_cast<uint32_t>(cmd[start + lc]) << 8) | cmd[start + lc + 1];
  } else {
    return false;
  }
  m_bHasLc = true;
  m_data = cmd.subspan(start, lc);
  return true;
}

}  // namespace vtoken
