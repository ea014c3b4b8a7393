#pragma once
// The reader of the RSA private keys that SKF_ImportRSAKeyPair delivers: a
// PKCS #1 RSAPrivateKey in BER/DER, deciphered from the caller's envelope,
// turned into the GM/T 0016 RSAPRIVATEKEYBLOB.
//
// Underneath is a small BER decoder: DerParse reads a buffer into a tree of
// element records taken from a pool of 15, without recursion; the records
// point into the caller's buffer and nothing is copied until
// DerCopyInteger. Every pool lives on the stack of one conversion, so
// conversions of several threads never share one.
//
// The input is a private key: the caller wipes the DER and the blob.

#include <cstdint>

#include "skf.h"

// The element codes of the decoder.
inline constexpr int32_t DER_OK = 0;
inline constexpr int32_t DER_EMPTY_INPUT = -1;
inline constexpr int32_t DER_PAST_END = 1;         // identifier, length or contents past the input
inline constexpr int32_t DER_LENGTH_TOO_LONG = 3;  // over 32 bits, or more than the parent holds
inline constexpr int32_t DER_TAG_TOO_LONG = -3;
inline constexpr int32_t DER_POOL_EXHAUSTED = -4;
inline constexpr int32_t DER_INDEFINITE_PRIMITIVE = -6;
inline constexpr int32_t DER_NO_INPUT = -7;
inline constexpr int32_t DER_TOO_DEEP = -8;

inline constexpr uint32_t DER_LENGTH_SHORT = 1;
inline constexpr uint32_t DER_LENGTH_LONG = 2;
inline constexpr uint32_t DER_LENGTH_INDEFINITE = 3;

// Element records per conversion, end-of-contents markers included.
inline constexpr uint32_t DER_POOL_SIZE = 15;
// Constructed elements open at one time.
inline constexpr uint32_t DER_MAX_DEPTH = 128;

struct DerNode {
  uint8_t bClass;        // identifier & 0xC0
  uint8_t bConstructed;  // identifier & 0x20
  uint8_t bHighTag;      // 31 for the high-tag-number form, else 0
  uint32_t ulTag;
  uint32_t ulLengthForm;        // DER_LENGTH_*
  uint32_t ulLength;            // 0 for the indefinite form until its marker closes it
  const uint8_t* pbContents;    // inside the caller's buffer
  uint32_t ulAvailable;         // content octets present (a constructed element may be cut short)
  uint32_t bEndOfContents;
  DerNode* pNext;
  DerNode* pChild;
};

struct DerNodePool {
  DerNode nodes[DER_POOL_SIZE];
  uint32_t ulUsed = 0;
};

// Where a reading stands: the next octet, and the input it must stay in.
struct DerCursor {
  const uint8_t* pbPos;
  const uint8_t* pbStart;
  const uint8_t* pbEnd;
};

// The identifier octets at the cursor into the node; the cursor ends on the
// first length octet, which must be there.
int32_t DerDecodeIdentifier(DerNode* pNode, DerCursor* pCursor);
// The long-form length octets at the cursor (its first octet is 0x81..0xFF).
int32_t DerDecodeLength(DerCursor* pCursor, uint32_t* pulLength);
// Reads one element at *ppbPos, of the *pulRemaining octets left, into a new
// record of the pool (*ppOut, set as soon as the record is taken; null when
// nothing is left to read). The cursor moves past the identifier and length
// octets, and past the contents of a primitive element.
int32_t DerParseElement(DerNodePool* pPool, const uint8_t** ppbPos, uint32_t* pulRemaining, DerNode** ppOut);
// The tree of the whole buffer. *ppRoot is set once the first element was
// read, also when a later one fails: the caller may use what was read.
// End-of-contents markers close the indefinite-length element they end and
// leave the tree.
int32_t DerParse(DerNodePool* pPool, const uint8_t* pbBuffer, uint32_t ulLength, DerNode** ppRoot);
// Copies the INTEGER that follows pPrevious, without one leading zero
// octet, right-aligned into the ulFieldLength octets of pbField, the rest
// zero. Answers that element, or null when there is none or it does not fit
// (no content octets, or more than the field holds): the field is then
// left alone.
const DerNode* DerCopyInteger(uint8_t* pbField, uint32_t ulFieldLength, const DerNode* pPrevious);

// The RSAPrivateKey into the blob, *pulBits the key size (1024 or 2048, by
// the modulus' length). Answers SAR_FAIL for no input or no element at all,
// SAR_INDATAERR for a missing or malformed number or a modulus of another
// size; the blob then holds nothing. Each number must fit the width the key
// size gives it (the modulus and private exponent k = bits / 8 octets, the
// CRT numbers k / 2, the public exponent 4); the tags and the version are
// not checked, and elements after the coefficient are ignored.
uint32_t GetRsaPriKeyFromAsn1(const uint8_t* pbDer, uint32_t ulDerLength, RSAPRIVATEKEYBLOB* pBlob,
                              uint32_t* pulBits);

// A deciphered key whose outer SEQUENCE declares more octets than follow it
// gets the length it has: the length octets are rewritten with the octets
// that follow them, and when the two octets after them are 04 06 they
// become 05 00. Anything else is left as it is.
void RepairDerOuterLength(uint8_t* pbDer, uint32_t ulDerLength);
