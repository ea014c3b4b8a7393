#pragma once
// A bounded reader of DER items (tag, length, content) over a byte range
// that it never leaves. Only what DER allows is taken: tags of one byte
// (numbers up to 30), lengths in the short form or in 1 to 4 bytes of the
// long form, minimal, and never beyond the bytes left. The indefinite form
// (0x80) is refused. A refused item stops the reader: every later read
// fails too.
//
// Items point into the caller's bytes, which must outlive them.

#include <cstdint>

// One item: its tag, its content and the whole item (header and content).
struct SDerItem {
  uint8_t bTag = 0;
  const uint8_t* pbContent = nullptr;
  uint32_t ulLen = 0;
  const uint8_t* pbItem = nullptr;
  uint32_t ulItemLen = 0;

  bool IsSet() const { return pbItem != nullptr; }
};

inline constexpr uint8_t kDerBoolean = 0x01;
inline constexpr uint8_t kDerInteger = 0x02;
inline constexpr uint8_t kDerBitString = 0x03;
inline constexpr uint8_t kDerOctetString = 0x04;
inline constexpr uint8_t kDerNull = 0x05;
inline constexpr uint8_t kDerOid = 0x06;
inline constexpr uint8_t kDerUtf8String = 0x0C;
inline constexpr uint8_t kDerNumericString = 0x12;
inline constexpr uint8_t kDerPrintableString = 0x13;
inline constexpr uint8_t kDerT61String = 0x14;
inline constexpr uint8_t kDerIA5String = 0x16;
inline constexpr uint8_t kDerUtcTime = 0x17;
inline constexpr uint8_t kDerGeneralizedTime = 0x18;
inline constexpr uint8_t kDerVisibleString = 0x1A;
inline constexpr uint8_t kDerUniversalString = 0x1C;
inline constexpr uint8_t kDerBmpString = 0x1E;
inline constexpr uint8_t kDerSequence = 0x30;
inline constexpr uint8_t kDerSet = 0x31;
// Context-specific constructed [n] and primitive [n].
inline constexpr uint8_t DerExplicit(uint8_t n) { return static_cast<uint8_t>(0xA0 | n); }
inline constexpr uint8_t DerImplicit(uint8_t n) { return static_cast<uint8_t>(0x80 | n); }

class CDerWalker {
 public:
  CDerWalker(const uint8_t* pb, uint32_t ulLen) : m_pb(pb), m_ulLeft(pb != nullptr ? ulLen : 0) {}
  // The content of an item.
  explicit CDerWalker(const SDerItem& item) : CDerWalker(item.pbContent, item.ulLen) {}

  bool AtEnd() const { return m_ulLeft == 0 && !m_bFailed; }
  bool Failed() const { return m_bFailed; }
  // The next item, whatever its tag.
  bool Next(SDerItem* pItem);
  // The next item when its tag is bTag; otherwise nothing is read (a
  // malformed item still stops the reader).
  bool Take(uint8_t bTag, SDerItem* pItem);
  // The tag of the next item, without reading it; false at the end.
  bool PeekTag(uint8_t* pbTag) const;

 private:
  // The header of the next item: *pulHeader bytes, *pulLen of content.
  bool ReadHeader(uint32_t* pulHeader, uint32_t* pulLen) const;

  const uint8_t* m_pb;
  uint32_t m_ulLeft;
  bool m_bFailed = false;
};
