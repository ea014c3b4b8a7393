#pragma once
// Attribute templates for the object tests: each record's value lives in
// the builder, so a template stays valid as long as the builder does.
//
//   objtest::Tmpl t;
//   t.U32(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "abc");
//   obj->Create(t.Data(), t.Count());

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/object/Pkcs11Types.h"

namespace objtest {

using Bytes = std::vector<uint8_t>;

class Tmpl {
 public:
  Tmpl() = default;
  Tmpl(const Tmpl&) = delete;
  Tmpl& operator=(const Tmpl&) = delete;

  Tmpl& Raw(uint32_t type, const Bytes& value) {
    m_values.push_back(value);
    Bytes& v = m_values.back();
    m_records.push_back(CK_ATTRIBUTE{type, v.empty() ? nullptr : v.data(), static_cast<uint32_t>(v.size())});
    return *this;
  }
  Tmpl& U32(uint32_t type, uint32_t value) {
    Bytes b(4);
    std::memcpy(b.data(), &value, 4);
    return Raw(type, b);
  }
  Tmpl& U16(uint32_t type, uint16_t value) {
    Bytes b(2);
    std::memcpy(b.data(), &value, 2);
    return Raw(type, b);
  }
  Tmpl& Byte(uint32_t type, uint8_t value) { return Raw(type, Bytes{value}); }
  Tmpl& Bool(uint32_t type, bool value) { return Byte(type, value ? 1 : 0); }
  Tmpl& Text(uint32_t type, const std::string& text) { return Raw(type, Bytes(text.begin(), text.end())); }
  // A record with a value pointer but no length, or a length without a
  // value.
  Tmpl& Empty(uint32_t type) { return Raw(type, {}); }
  Tmpl& Record(const CK_ATTRIBUTE& a) {
    m_records.push_back(a);
    return *this;
  }

  CK_ATTRIBUTE* Data() { return m_records.data(); }
  uint32_t Count() const { return static_cast<uint32_t>(m_records.size()); }
  CK_ATTRIBUTE& operator[](size_t i) { return m_records[i]; }

 private:
  std::deque<Bytes> m_values;  // stable addresses
  std::vector<CK_ATTRIBUTE> m_records;
};

// A record that asks for an attribute into a buffer of the given size (none:
// a length question).
class Ask {
 public:
  explicit Ask(uint32_t type, uint32_t size = 0, bool bBuffer = true) : m_buffer(size, 0xEE) {
    m_record = CK_ATTRIBUTE{type, bBuffer && size != 0 ? m_buffer.data() : nullptr, size};
  }
  Ask(const Ask&) = delete;
  Ask& operator=(const Ask&) = delete;
  CK_ATTRIBUTE& Record() { return m_record; }
  uint32_t Len() const { return m_record.ulValueLen; }
  Bytes Value() const { return Bytes(m_buffer.begin(), m_buffer.begin() + std::min<size_t>(m_record.ulValueLen, m_buffer.size())); }

 private:
  Bytes m_buffer;
  CK_ATTRIBUTE m_record;
};

}  // namespace objtest
