#pragma once
// A command APDU as the card reads it: header, the optional P3 byte, the data
// field and the expected reply length. The view refers to the caller's bytes.

#include <cstdint>

#include "vtoken/core/CardTypes.h"

namespace vtoken {

class CApdu {
 public:
  // Reads a command. Short forms: 4 bytes (no P3), 5 bytes (P3 alone, read as
  // Le or as an empty data field by the command), 5 + Lc bytes, 5 + Lc + 1
  // bytes (trailing Le). An extended Lc is P3 = 00 followed by two length
  // bytes. False when the length bytes do not match the command's size.
  bool Parse(ByteView cmd);

  uint8_t Cla() const { return m_header[0]; }
  uint8_t Ins() const { return m_header[1]; }
  uint8_t P1() const { return m_header[2]; }
  uint8_t P2() const { return m_header[3]; }
  uint16_t P1P2() const { return static_cast<uint16_t>((m_header[2] << 8) | m_header[3]); }

  // The fifth byte was present.
  bool HasP3() const { return m_bHasP3; }
  uint8_t P3() const { return m_p3; }
  // A data field was sent (Lc present, possibly 0 in the extended form).
  bool HasData() const { return m_bHasLc; }
  ByteView Data() const { return m_data; }
  bool IsExtended() const { return m_bExtended; }

  // Expected reply length: P3 of a command without data, or the trailing Le
  // byte after the data; 0 when none was given ("whatever length").
  uint32_t Le() const { return m_le; }

  // The first four bytes are all zero: a raw request answered by the reset.
  bool IsRaw() const { return (m_header[0] | m_header[1] | m_header[2] | m_header[3]) == 0; }

 private:
  uint8_t m_header[4] = {0, 0, 0, 0};
  bool m_bHasP3 = false;
  uint8_t m_p3 = 0;
  bool m_bHasLc = false;
  bool m_bExtended = false;
  ByteView m_data;
  uint32_t m_le = 0;
};

}  // namespace vtoken
