#pragma once
// Conversions between the GM/T 0016 structures and the card's records and
// key encodings. All are stateless; failures are logged and answered as
// internal codes, which the exports convert.
//
// The card speaks three RSA "TLV" dialects, kept apart here:
//  - the public key as the device layer re-encodes it: one-byte tag, u16
//    big-endian length, value ('n' modulus, 'e' exponent);
//  - the CRT private key sent to the card: one-byte tag, one-byte length h,
//    h bytes ('p', 'q', 'P', 'Q', 'I');
//  - the full private key from on-card generation: eight items at fixed
//    positions, one-byte tag, one length byte that is not read, a value of
//    fixed size ('n', 'd', 'p', 'q', 'P', 'Q', 'I', 'e').
// Every length read from card data is checked against the buffer that holds
// it and against the blob field it goes to before anything is copied.

#include <cstdint>
#include <span>

#include "device/Device.h"
#include "device/KeyConvert.h"
#include "runtime/QvErrors.h"
#include "skf.h"

// The card's device-information record as the GM/T 0016 DEVINFO: texts,
// versions, spaces and the reserved bytes as they stand; the card's
// authentication algorithm code and capability bytes as SGD identifiers.
void ConvertDevInfoToSKF(const CARDDEVINFO* pRecord, DEVINFO* pDevInfo);

// Size of the full private-key form for a 1024- and a 2048-bit key.
inline constexpr uint32_t RSA1024_FULL_PRIKEY_TLV_LEN = 596;
inline constexpr uint32_t RSA2048_FULL_PRIKEY_TLV_LEN = 1172;

// The card's public key, ulTlvLen bytes, into the blob: an RSAPUBLICKEYBLOB
// for QV_ALG_RSA1024/QV_ALG_RSA2048 (BitLen from the algorithm, not from the
// TLV), an ECCPUBLICKEYBLOB for QV_ALG_SM2 (the device layer's reader).
// Another algorithm answers QVR_ALG_INVALID; a wrong tag, a modulus longer
// than 256 bytes or an item past ulTlvLen QVR_KEY_FORMAT_ERROR (a wrong 'e'
// tag is found after the modulus was written).
QVRESULT GetPubKeyFromTLVData(uint32_t ulAlgId, const uint8_t* pbTlv, uint32_t ulTlvLen, void* pBlob);

// The CRT private key of the blob as the card takes it: 5 x (h + 2) bytes,
// h = BitLen / 16 (330 for 1024 bits, 650 for 2048). With pbTlv null only
// *pulTlvLen is set. *pulTlvLen below the size answers QVR_BUFFER_TOO_SMALL
// and stays as it was. The image holds private key parts: the caller wipes
// it after use.
QVRESULT GetRSATLVDataFromPriKey(uint32_t ulAlgId, const RSAPRIVATEKEYBLOB* pBlob, uint8_t* pbTlv,
                                 uint32_t* pulTlvLen);

// The full private-key form, ulTlvLen bytes (at least 596 or 1172 for the
// key size of ulAlgId), into the blob with every number right-aligned. A
// short form or a wrong tag answers QVR_KEY_FORMAT_ERROR; the items before a
// wrong tag stay written.
QVRESULT GetRSAPriKeyFromTVLData(uint32_t ulAlgId, const uint8_t* pbTlv, uint32_t ulTlvLen,
                                 RSAPRIVATEKEYBLOB* pBlob);

// The SM2 public key as the card takes it: 'x' 20 X 'y' 20 Y from the last
// 32 bytes of each coordinate field. BitLen other than 256 (or no blob)
// answers QVR_INVALID_PARAM.
QVRESULT ConvertSKFPubKeyToTLVPubKey(const ECCPUBLICKEYBLOB* pBlob,
                                     std::span<uint8_t, QV_ECC_CARD_PUBKEY_LEN> tlv);

// The RSA public key of a blob as the card takes it, which is also the form
// of an RSA public-key file: 'n', L, the last k bytes of the modulus field,
// 'e', 04, the exponent field as it stands; k = BitLen / 8 and L = k modulo
// 256, k + 8 bytes in all (*pulLen). BitLen other than 1024 and 2048 (or no
// blob) answers QVR_INVALID_PARAM.
inline constexpr uint32_t RSA_CARD_PUBKEY_MAX_LEN = MAX_RSA_MODULUS_LEN + 8;
QVRESULT ConvertSKFRSAPubKeyToCardForm(const RSAPUBLICKEYBLOB* pBlob, std::span<uint8_t, RSA_CARD_PUBKEY_MAX_LEN> form,
                                       uint32_t* pulLen);

// The wrapping algorithms a key-pair import accepts: the ECB modes of SM1,
// SSF33 and SM4, and the maker's two-key triple-DES.
bool IsSupportedWrapAlgorithm(uint32_t ulAlgId);
