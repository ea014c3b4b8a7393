/*
 * Feeds a caller's digest object the signer's ID, the curve constants and the public key to get Z,
 * and can then restart the object with Z as its first input. Each step runs only while the earlier
 * ones succeeded, so the first failure is what the caller gets. The object's previous computation
 * is lost once the arguments pass the check.
 */
#include "core/SM2SignerID.h"

#include "core/DigestBase.h"
#include "crypto/AlgID.h"

namespace {

// a, b, xG, yG of the recommended curve, in the order Z takes them.
constexpr uint8_t kSM2CurveParams[4 * 32] = {
    // a
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    // b
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    // xG
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    // yG
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
};

constexpr uint32_t kMaxCoordLen = 64;

}  // namespace

QVRESULT ComputeSM2SignerZ(IDigesBase* pDigest, const uint8_t* pbXA, const uint8_t* pbYA,
                           uint32_t ulCoordLen, const uint8_t* pbID, uint32_t ulIDLen,
                           uint8_t* pbZ) {
  if (pDigest == nullptr || pbXA == nullptr || pbYA == nullptr || pbID == nullptr ||
      pbZ == nullptr || ulCoordLen == 0 || ulCoordLen > kMaxCoordLen || ulIDLen == 0 ||
      ulIDLen > kSM2SignerIDMaxLen) {
    return QVR_INVALID_PARAM;
  }
  // The ID limit of 8191 bytes keeps this within two bytes: 8191 * 8 = 65528 = 0xFFF8. An ID of 16
  // bytes gives 128, hashed as 0x00 0x80.
  const uint32_t ulEntl = ulIDLen * 8;
  const uint8_t abEntl[2] = {static_cast<uint8_t>(ulEntl >> 8), static_cast<uint8_t>(ulEntl)};

  QVRESULT rv = pDigest->Init(QV_ALG_SM3);
  if (rv == QVR_OK) rv = pDigest->Update(abEntl, sizeof(abEntl));
  if (rv == QVR_OK) rv = pDigest->Update(pbID, ulIDLen);
  if (rv == QVR_OK) rv = pDigest->Update(kSM2CurveParams, sizeof(kSM2CurveParams));
  // Coordinates are hashed exactly as given, without stripping or padding, so the same point
  // passed as 32 and as 64 bytes gives two different values of Z.
  if (rv == QVR_OK) rv = pDigest->Update(pbXA, ulCoordLen);
  if (rv == QVR_OK) rv = pDigest->Update(pbYA, ulCoordLen);
  // Passes in the room at pbZ, which must be the full 32 bytes.
  uint32_t ulZLen = kSM2SignerZLen;
  if (rv == QVR_OK) rv = pDigest->Final(pbZ, &ulZLen);
  return rv;
}

QVRESULT SM3InitWithSignerID(IDigesBase* pDigest, const uint8_t* pbXA, const uint8_t* pbYA,
                             uint32_t ulCoordLen, const uint8_t* pbID, uint32_t ulIDLen) {
  uint8_t abZ[kSM2SignerZLen];
  QVRESULT rv = ComputeSM2SignerZ(pDigest, pbXA, pbYA, ulCoordLen, pbID, ulIDLen, abZ);
  // Final closed the computation of Z, so a second Init is needed before Z can open the message
  // digest. Z waits in the local buffer meanwhile.
  if (rv == QVR_OK) rv = pDigest->Init(QV_ALG_SM3);
  if (rv == QVR_OK) rv = pDigest->Update(abZ, sizeof(abZ));
  return rv;
}
