#pragma once
// Small helpers of the object classes: copying an attribute value out to a
// caller's record, measuring and copying one DER item, naming a new
// container, and a bounded case-insensitive search in label text.

#include <cstdint>

#include "core/object/Pkcs11Types.h"
#include "runtime/QvErrors.h"

// The value into the caller's record. No buffer in the record: its length
// becomes ulLen (unless there is no value at all), 0. A buffer shorter than
// ulLen: length CK_UNAVAILABLE_INFORMATION and 336. Otherwise the value is
// copied and the length set, 0.
uint32_t CopyAttributeValue(CK_ATTRIBUTE& attribute, const void* pValue, uint32_t ulLen);

// The whole length (tag, length octets, content) of the DER item at pbItem,
// of which ulAvailable bytes may be read; 0 for no item, the indefinite
// form, more than four length octets, and an item that runs past the
// available bytes.
uint32_t GetDERTotalLength(const uint8_t* pbItem, uint32_t ulAvailable);

// Copies the one DER item at pbItem (ulAvailable bytes readable) into pbOut
// (ulCapacity bytes) and sets *pulCopied. Nothing to copy and nowhere to:
// 0. Only one of them, or a malformed item: QVR_INVALID_PARAM; an item
// larger than the capacity: QVR_BUFFER_TOO_SMALL, nothing copied.
QVRESULT CopyDERItem(uint8_t* pbOut, uint32_t ulCapacity, const uint8_t* pbItem, uint32_t ulAvailable,
                     uint32_t* pulCopied = nullptr);

// A fresh random UUID as 36 lower-case characters (8-4-4-4-12), without a
// terminator. A null buffer gives the length; a short one
// QVR_BUFFER_TOO_SMALL with the length set; no randomness QVR_NO_MEMORY.
QVRESULT GenerateContainerName(char* pszName, uint32_t* pulLen);

// Whether szNeedle occurs in the first ulLimit characters of szText (which
// end at its terminator if sooner), ASCII letters compared without case.
bool ContainsNoCase(const char* szText, uint32_t ulLimit, const char* szNeedle);
