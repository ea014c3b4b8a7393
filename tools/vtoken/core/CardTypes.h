#pragma once
// Types shared by the virtual token's card core: byte strings, status words
// and the card operating-system generation.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vtoken {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The two card operating-system generations. The first byte of the COS
// version (firmware major) chooses: 0x01 is V1, anything else V2, as the
// library decides from (version & 0xFF00) == 0x0100.
enum class EGeneration { V1, V2 };

// Status words the card answers.
inline constexpr uint16_t SW_OK = 0x9000;
inline constexpr uint16_t SW_AUTH_FAILED = 0x6300;
inline constexpr uint16_t SW_WRONG_LENGTH = 0x6700;
inline constexpr uint16_t SW_SECURITY_NOT_SATISFIED = 0x6982;
inline constexpr uint16_t SW_AUTH_BLOCKED = 0x6983;
inline constexpr uint16_t SW_DATA_INVALIDATED = 0x6984;
inline constexpr uint16_t SW_CONDITIONS_NOT_SATISFIED = 0x6985;
inline constexpr uint16_t SW_NO_CURRENT_EF = 0x6986;
inline constexpr uint16_t SW_SM_DATA_INCORRECT = 0x6988;
inline constexpr uint16_t SW_WRONG_DATA = 0x6A80;
inline constexpr uint16_t SW_FUNCTION_NOT_SUPPORTED = 0x6A81;
inline constexpr uint16_t SW_FILE_NOT_FOUND = 0x6A82;
inline constexpr uint16_t SW_RECORD_NOT_FOUND = 0x6A83;
inline constexpr uint16_t SW_NOT_ENOUGH_SPACE = 0x6A84;
inline constexpr uint16_t SW_WRONG_P1P2 = 0x6A86;
inline constexpr uint16_t SW_REFERENCE_NOT_FOUND = 0x6A88;
inline constexpr uint16_t SW_FILE_EXISTS = 0x6A89;
inline constexpr uint16_t SW_WRONG_OFFSET = 0x6B00;
inline constexpr uint16_t SW_INS_NOT_SUPPORTED = 0x6D00;
inline constexpr uint16_t SW_CLA_NOT_SUPPORTED = 0x6E00;
inline constexpr uint16_t SW_UNKNOWN_FAULT = 0x6F00;

// 63Cx: a wrong PIN with x tries left.
constexpr uint16_t SwTriesLeft(unsigned left) {
  return static_cast<uint16_t>(0x63C0 | (left & 0x0F));
}

// One answer of the card operating system: data and status word.
struct SReply {
  Bytes data;
  uint16_t wSW = SW_OK;
};

inline uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void AppendBE16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace vtoken
