/*
 * Turns a BER/DER private key into the fixed-width number fields of an RSA blob. Control runs from
 * GetRsaPriKeyFromAsn1 into DerParse, which calls DerParseElement for each element and links the
 * records through pNext and pChild; DerCopyInteger then steps along the root's children in order.
 * The records come from one pool and point into the DER buffer, so both must outlive the tree.
 * RepairDerOuterLength stands apart: it edits the DER in place and so has to run before the parse
 * to have an effect on it.
 */
#include "skf/convert/DerReader.h"

#include <cstring>

#include "platform/Random.h"

namespace {

constexpr uint8_t kHighTagForm = 0x1F;
constexpr uint8_t kLongLengthForm = 0x80;

// The cursor has left its input.
bool Outside(const DerCursor& c) { return c.pbPos < c.pbStart || c.pbPos >= c.pbEnd; }

// Octets between two positions of one buffer, p <= end.
uint32_t Left(const uint8_t* p, const uint8_t* end) { return static_cast<uint32_t>(end - p); }

// A number's blob field and the octets of it the key size gives the number.
struct SField {
  uint8_t* pbField;
  uint32_t ulFieldLen;
  uint32_t ulWidth;
};

}  // namespace

// The first octet is read without a check, so the caller must have at least one octet left. 0x30,
// for example, gives class 0, constructed 0x20 and tag 16.
int32_t DerDecodeIdentifier(DerNode* pNode, DerCursor* pCursor) {
  const uint8_t bOctet = *pCursor->pbPos++;
  pNode->bClass = bOctet & 0xC0;
  pNode->bConstructed = bOctet & 0x20;
  pNode->ulTag = bOctet & kHighTagForm;
  if (Outside(*pCursor)) return DER_PAST_END;
  if (pNode->ulTag < kHighTagForm) return DER_OK;
  pNode->bHighTag = kHighTagForm;
  pNode->ulTag = 0;
  // High tag numbers come in base 128, most significant group first, and an octet below 0x80 ends
  // them: 0x81 0x01 gives (1 << 7) | 1 = 129.
  for (;;) {
    const uint8_t b = *pCursor->pbPos;
    // Seven more bits must still fit in 32.
    if (pNode->ulTag > (UINT32_MAX >> 7)) return DER_TAG_TOO_LONG;
    pNode->ulTag = (pNode->ulTag << 7) | (b & 0x7F);
    ++pCursor->pbPos;
    // Checked even after the last tag octet, because a length octet has to follow.
    if (Outside(*pCursor)) return DER_TAG_TOO_LONG;
    if (b < 0x80) return DER_OK;
  }
}

// The low seven bits of the first octet count the big-endian length octets behind it: 0x82 0x01
// 0x0A gives a count of 2 and a length of 266.
int32_t DerDecodeLength(DerCursor* pCursor, uint32_t* pulLength) {
  const uint32_t ulCount = *pCursor->pbPos & 0x7F;
  uint32_t ulLength = 0;
  ++pCursor->pbPos;
  if (Outside(*pCursor)) return DER_PAST_END;
  for (uint32_t i = 1; i <= ulCount; ++i) {
    // One more octet must still fit in 32 bits. The limit is on the value, not the count, so
    // leading zero octets do no harm.
    if (ulLength > (UINT32_MAX >> 8)) return DER_LENGTH_TOO_LONG;
    ulLength = (ulLength << 8) | *pCursor->pbPos;
    ++pCursor->pbPos;
    if (Outside(*pCursor)) {
      // Only an element of no contents may end the input with its length.
      if (ulLength == 0 && i == ulCount) break;
      return DER_PAST_END;
    }
  }
  *pulLength = ulLength;
  return DER_OK;
}

int32_t DerParseElement(DerNodePool* pPool, const uint8_t** ppbPos, uint32_t* pulRemaining, DerNode** ppOut) {
  const uint8_t* pb = *ppbPos;
  if (pb == nullptr) return DER_NO_INPUT;
  if (*pulRemaining == 0) {
    *ppOut = nullptr;
    return DER_OK;
  }
  // Keeps pb + *pulRemaining from wrapping round the address space, which would defeat the
  // comparisons in Outside.
  if (reinterpret_cast<uintptr_t>(pb) > UINTPTR_MAX - *pulRemaining) return DER_PAST_END;
  // Records are not given back during a parse. A plain RSAPrivateKey takes ten: the SEQUENCE, the
  // version and eight numbers.
  if (pPool->ulUsed >= DER_POOL_SIZE) return DER_POOL_EXHAUSTED;
  DerNode* pNode = &pPool->nodes[pPool->ulUsed++];
  *pNode = DerNode{};
  *ppOut = pNode;

  DerCursor c{pb, pb, pb + *pulRemaining};
  int32_t rc = DerDecodeIdentifier(pNode, &c);
  if (rc != DER_OK) return rc;
  const uint8_t bFirst = *c.pbPos;
  if ((bFirst & kLongLengthForm) == 0) {
    pNode->ulLengthForm = DER_LENGTH_SHORT;
    pNode->ulLength = bFirst;
    ++c.pbPos;
    // An element without contents, such as 05 00, may end exactly at the end of the input.
    if (Outside(c) && pNode->ulLength != 0) return DER_PAST_END;
  } else if (bFirst == kLongLengthForm) {
    pNode->ulLengthForm = DER_LENGTH_INDEFINITE;
    ++c.pbPos;
    if (Outside(c)) return DER_PAST_END;
  } else {
    pNode->ulLengthForm = DER_LENGTH_LONG;
    if ((rc = DerDecodeLength(&c, &pNode->ulLength)) != DER_OK) return rc;
  }

  pNode->pbContents = c.pbPos;
  const uint32_t ulLeft = Left(c.pbPos, c.pbEnd);
  if (pNode->ulLength != 0) {
    if (ulLeft >= pNode->ulLength) {
      pNode->ulAvailable = pNode->ulLength;
      // A constructed element leaves the cursor at its contents, so that the next call reads its
      // first child.
      if (!pNode->bConstructed) c.pbPos += pNode->ulLength;
    } else {
      if (!pNode->bConstructed) return DER_PAST_END;
      // A constructed element cut short is accepted here, but DerParse refuses it before reading
      // any child. If it is the root, GetRsaPriKeyFromAsn1 finds no version and answers
      // SAR_INDATAERR.
      pNode->ulAvailable = ulLeft;
    }
  } else if (pNode->ulLengthForm == DER_LENGTH_INDEFINITE) {
    if (!pNode->bConstructed) return DER_INDEFINITE_PRIMITIVE;
    pNode->ulAvailable = ulLeft;
  } else {
    // Only the exact octets 00 00 make a marker. Whether it closes anything is for DerParse to
    // decide, since that depends on the enclosing element.
    pNode->bEndOfContents = pNode->bClass == 0 && !pNode->bConstructed && pNode->ulTag == 0 &&
                            pNode->bHighTag == 0 && pNode->ulLengthForm == DER_LENGTH_SHORT;
  }
  *pulRemaining = Left(c.pbPos, c.pbEnd);
  *ppbPos = c.pbPos;
  return DER_OK;
}

int32_t DerParse(DerNodePool* pPool, const uint8_t* pbBuffer, uint32_t ulLength, DerNode** ppRoot) {
  *ppRoot = nullptr;
  if (ulLength == 0) return DER_EMPTY_INPUT;
  pPool->ulUsed = 0;
  const uint8_t* pb = pbBuffer;
  uint32_t ulRemaining = ulLength;
  DerNode* pRoot = nullptr;
  int32_t rc = DerParseElement(pPool, &pb, &ulRemaining, &pRoot);
  if (rc != DER_OK) return rc;
  *ppRoot = pRoot;

  // The constructed elements open around the current scope, each with the
  // end of the scope it was read from.
  struct SOpen {
    DerNode* pNode;
    const uint8_t* pbEnclosingEnd;
  } stack[DER_MAX_DEPTH];
  uint32_t ulDepth = 0;
  const uint8_t* pbScopeEnd = pbBuffer + ulLength;
  DerNode* pPrevious = pRoot;  // the last element linked at the current level; null at a level's start
  bool bJustRead = true;
  for (;;) {
    // Only a freshly read element is entered. After a level is closed pPrevious is again a
    // constructed element, and entering it a second time would read its siblings as its children.
    if (bJustRead && pPrevious->bConstructed) {
      if (ulDepth == DER_MAX_DEPTH) return DER_TOO_DEEP;
      const uint8_t* pbChildEnd = pbScopeEnd;
      if (pPrevious->ulLengthForm != DER_LENGTH_INDEFINITE) {
        // A child scope must lie inside its parent's, so no element can reach past the end of the
        // one around it.
        if (pPrevious->ulLength > Left(pb, pbScopeEnd)) return DER_LENGTH_TOO_LONG;
        pbChildEnd = pb + pPrevious->ulLength;
      }
      stack[ulDepth++] = {pPrevious, pbScopeEnd};
      pbScopeEnd = pbChildEnd;
      pPrevious = nullptr;
    }
    bJustRead = false;
    if (pb < pbScopeEnd) {
      ulRemaining = Left(pb, pbScopeEnd);
      DerNode* pNode = nullptr;
      if ((rc = DerParseElement(pPool, &pb, &ulRemaining, &pNode)) != DER_OK) return rc;
      DerNode* pOpen = ulDepth > 0 ? stack[ulDepth - 1].pNode : nullptr;
      // Inside an element of definite length a marker is linked like any other element. For 30 80
      // 02 01 05 00 00 the contents start at offset 2 and pb stands at 7 after the marker, so the
      // length becomes 7 - 2 - 2 = 3.
      if (pNode->bEndOfContents && pOpen != nullptr && pOpen->ulLengthForm == DER_LENGTH_INDEFINITE) {
        // The marker closes its element and is not part of the tree.
        pOpen->ulLength = Left(pOpen->pbContents, pb) - 2;
        pOpen->ulAvailable = pOpen->ulLength;
        pbScopeEnd = stack[--ulDepth].pbEnclosingEnd;
        pPrevious = pOpen;
        continue;
      }
      if (pPrevious != nullptr) {
        pPrevious->pNext = pNode;
      } else {
        // pPrevious is null only right after an element was pushed, so pOpen is not null here.
        pOpen->pChild = pNode;
      }
      pPrevious = pNode;
      bJustRead = true;
      continue;
    }
    // A used-up scope closes one level per pass; the loop then tests the enclosing scope in the
    // same way, until the outermost is used up as well.
    if (ulDepth == 0) return DER_OK;
    --ulDepth;
    pPrevious = stack[ulDepth].pNode;
    pbScopeEnd = stack[ulDepth].pbEnclosingEnd;
  }
}

const DerNode* DerCopyInteger(uint8_t* pbField, uint32_t ulFieldLength, const DerNode* pPrevious) {
  const DerNode* pNode = pPrevious->pNext;
  if (pNode == nullptr || pNode->ulAvailable == 0) return nullptr;
  const uint8_t* pb = pNode->pbContents;
  uint32_t n = pNode->ulAvailable;
  // DER puts a zero octet before a positive number whose top bit is set, so a 1024-bit modulus
  // usually has 129 octets and fits 128 without it. A lone zero leaves n = 0 and the field all
  // zero.
  if (pb[0] == 0) {
    ++pb;
    --n;
  }
  if (n > ulFieldLength) return nullptr;
  memset(pbField, 0, ulFieldLength - n);
  memcpy(pbField + (ulFieldLength - n), pb, n);
  return pNode;
}

uint32_t GetRsaPriKeyFromAsn1(const uint8_t* pbDer, uint32_t ulDerLength, RSAPRIVATEKEYBLOB* pBlob,
                              uint32_t* pulBits) {
  if (pbDer == nullptr || pBlob == nullptr || pulBits == nullptr) return SAR_FAIL;
  memset(pBlob, 0, sizeof *pBlob);
  DerNodePool pool;
  DerNode* pRoot = nullptr;
  // A failure after the root leaves the elements read before it to use.
  DerParse(&pool, pbDer, ulDerLength, &pRoot);
  if (pRoot == nullptr) return SAR_FAIL;
  const DerNode* pVersion = pRoot->pChild;
  if (pVersion == nullptr || pVersion->pNext == nullptr) return SAR_INDATAERR;
  uint32_t ulBits = 0;
  const uint32_t ulModAvailable = pVersion->pNext->ulAvailable;
  // The count is taken before a leading zero is dropped: 129 is 128 octets plus that zero, and 127
  // a modulus one octet short, which is padded on the left.
  if (ulModAvailable >= 127 && ulModAvailable <= 129) {
    ulBits = 1024;
  } else if (ulModAvailable >= 255 && ulModAvailable <= 257) {
    ulBits = 2048;
  } else {
    return SAR_INDATAERR;
  }

  const uint32_t k = ulBits / 8;
  // Order matters: it is the order of the numbers in an RSAPrivateKey, and tags are not checked.
  // For 1024 bits the modulus goes into the last 128 of its 256 octets, and the memset above has
  // cleared those in front.
  const SField fields[] = {
      {pBlob->Modulus, sizeof pBlob->Modulus, k},
      {pBlob->PublicExponent, sizeof pBlob->PublicExponent, MAX_RSA_EXPONENT_LEN},
      {pBlob->PrivateExponent, sizeof pBlob->PrivateExponent, k},
      {pBlob->Prime1, sizeof pBlob->Prime1, k / 2},
      {pBlob->Prime2, sizeof pBlob->Prime2, k / 2},
      {pBlob->Prime1Exponent, sizeof pBlob->Prime1Exponent, k / 2},
      {pBlob->Prime2Exponent, sizeof pBlob->Prime2Exponent, k / 2},
      {pBlob->Coefficient, sizeof pBlob->Coefficient, k / 2},
  };
  // DerCopyInteger reads the element after the one it is given, so starting from the version skips
  // it.
  const DerNode* pElement = pVersion;
  for (const SField& field : fields) {
    // A number wider than the card form of its key size would lose octets.
    pElement = DerCopyInteger(field.pbField + (field.ulFieldLen - field.ulWidth), field.ulWidth, pElement);
    if (pElement == nullptr) {
      // Numbers copied before the failing one are already in the blob and must not stay there.
      plat::SecureWipe(pBlob, sizeof *pBlob);
      return SAR_INDATAERR;
    }
  }
  pBlob->AlgID = SGD_RSA;
  pBlob->BitLen = ulBits;
  *pulBits = ulBits;
  return SAR_OK;
}

void RepairDerOuterLength(uint8_t* pbDer, uint32_t ulDerLength) {
  if (pbDer == nullptr || ulDerLength < 2 || pbDer[0] != 0x30) return;
  const uint32_t n = pbDer[1] & 0x7F;
  if (ulDerLength < n + 2) return;
  // What really follows the length octets. With 30 82 04 A6 at the head of 1000 octets, n is 2,
  // ulActual is 996 and ulDeclared is 1190, so the head becomes 30 82 03 E4.
  const uint32_t ulActual = ulDerLength - n - 2;
  uint32_t ulDeclared = 0;
  if (n >= 2) {
    ulDeclared = (uint32_t{pbDer[2]} << 8) | pbDer[3];
    if (n == 3) ulDeclared = (ulDeclared << 8) | pbDer[4];
  }
  // With n of 0 or 1 ulDeclared is still 0, so such a buffer is left unchanged.
  if (ulDeclared <= ulActual) return;
  uint32_t ulAfter = 4;
  if (n == 3) {
    pbDer[2] = static_cast<uint8_t>(ulActual >> 16);
    pbDer[3] = static_cast<uint8_t>(ulActual >> 8);
    pbDer[4] = static_cast<uint8_t>(ulActual);
    ulAfter = 5;
  } else {
    pbDer[2] = static_cast<uint8_t>(ulActual >> 8);
    pbDer[3] = static_cast<uint8_t>(ulActual);
  }
  if (ulDerLength >= ulAfter + 2 && pbDer[ulAfter] == 0x04 && pbDer[ulAfter + 1] == 0x06) {
    pbDer[ulAfter] = 0x05;
    pbDer[ulAfter + 1] = 0x00;
  }
}
