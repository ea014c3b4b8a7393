#pragma once
// Byte-order, hexadecimal and copy helpers of the device layer. None keeps
// state, takes a lock or logs. A refusal writes nothing, unless stated.

#include <cstdint>

#include "runtime/QvErrors.h"

// The value of a hex digit (either case), or -1 for any other character.
int HexDigitValue(char c);

// pbDst[i] = pbSrc[n - 1 - i] for i < n. pbDst may be pbSrc (reversed in
// place); other overlaps are not allowed. Returns pbDst.
uint8_t* ReverseBytes(const uint8_t* pbSrc, uint32_t n, uint8_t* pbDst);

// Hex text to bytes: each pair of digits (either case) gives one byte, high
// digit first. *pulOutLen carries the capacity of pbOut in and the bytes
// written out. An odd length, a character that is not a hex digit or more
// bytes than the capacity give QVR_DATA_ERROR; null pointers
// QVR_INVALID_PARAM.
QVRESULT HexStringToBytes(const char* szHex, uint8_t* pbOut, uint32_t* pulOutLen);

// 2n upper-case hex digits, high digit first, then a terminating zero.
// ulOutSize must be at least 2n + 1, else QVR_INVALID_PARAM.
QVRESULT BytesToHexString(const uint8_t* pbIn, uint32_t n, char* szOut, uint32_t ulOutSize);

// Reverses the byte order of each of ulCount 32-bit words in place; pWords
// need not be aligned.
void ByteSwap32Array(void* pWords, uint32_t ulCount);

// The last n bytes of pbSrc (from pbSrc + ulSrcLen - n) into pbDst, which
// holds n bytes. n above ulSrcLen gives QVR_INVALID_PARAM.
QVRESULT CopyTail(uint8_t* pbDst, uint32_t n, const uint8_t* pbSrc, uint32_t ulSrcLen);

// pbSrc right-aligned in the ulDstLen bytes of pbDst, the leading bytes zero.
// ulSrcLen above ulDstLen gives QVR_INVALID_PARAM.
QVRESULT CopyAlignRight(uint8_t* pbDst, uint32_t ulDstLen, const uint8_t* pbSrc,
                        uint32_t ulSrcLen);

// The container path of a slot, "\\@<slot>\<name>", into szOut of ulSize
// bytes. A path that does not fit gives QVR_INVALID_PARAM and an empty szOut:
// a shortened path would name another container.
QVRESULT FormatSlotDevicePath(char* szOut, uint32_t ulSize, uint32_t ulSlot, const char* szName);
