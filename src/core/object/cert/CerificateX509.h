#pragma once
// CCerificateX509: an X.509 certificate object (CKC_X_509). Its subject is
// a short text (the first PrintableString of the subject Name, or the
// common name the container record keeps), not the DER Name; the value is
// held as a certificate file holds it: a big-endian u16 length and the DER.
//
// A token certificate lives in the certificate file of the container key
// pair whose public key it carries (0x2F51 + 2i + k), or in the container's
// root-certificate file (0x2F71 + i); another file id is refused (19).
// Creating one writes the file, marks the record, registers the
// certificate in the system store and the token's certificate cache;
// destroying it undoes that. Objects that name their file read it back.

#include <cstdint>

#include "core/object/cert/ObjCert.h"
#include "platform/SecureBuffer.h"

// The largest certificate file the objects read back: a u16 length and at
// most 2046 bytes of DER.
inline constexpr uint32_t QV_CERT_FILE_READ_SIZE = 2048;

class ICertificate;

class CCerificateX509 : public CObjCert {
 public:
  explicit CCerificateX509(IToken* pToken) : CObjCert(pToken) {}

  // A token object's card data goes first; a failure keeps the object.
  uint32_t Destroy() override;
  uint32_t GetObjectSize(uint32_t* pulSize) override;
  uint32_t Clone(IObject** ppObject) override;
  uint32_t SetAttrValue(uint32_t ulOperation, const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override;

  // The subject text of a subject Name: its first PrintableString (at most
  // 127 characters kept), else the whole Name when it fits 127 bytes
  // (336 otherwise).
  static uint32_t SubjectText(const uint8_t* pbName, uint32_t ulLen, char (&szSubject)[QV_CERT_FIELD_SIZE]);

 protected:
  uint32_t CheckAttribute(uint32_t ulOperation, const CK_ATTRIBUTE& attribute) override;
  bool MatchOne(const CK_ATTRIBUTE& attribute) override;
  uint32_t GetOneAttribute(CK_ATTRIBUTE& attribute) override;

 private:
  // The certificate DER of the value, and its length.
  const uint8_t* Der() const { return m_value.size() > 2 ? m_value.data() + 2 : nullptr; }
  uint32_t DerLen() const;
  // The container index of the object's file.
  uint32_t ContainerIndex() const;

  // The key pair k of container i whose public key the certificate
  // carries: 32 when none (or the record is free).
  uint32_t GetCertIndexInContainer(ICertificate& cert, uint32_t i, uint32_t* pulPair);
  uint32_t _SetAttrValueForCreate(const CAttributeMap& map);
  uint32_t _WriteCertToSCard();
  uint32_t _ReadAttrValueFormSCard();
  uint32_t _DeleteCertFromSCard();

  char m_szSubject[QV_CERT_FIELD_SIZE] = {};
  uint8_t m_bIdLen = 0;
  uint8_t m_abId[127] = {};
  uint8_t m_abIssuer[QV_CERT_FIELD_SIZE] = {};
  uint8_t m_abSerial[QV_CERT_FIELD_SIZE] = {};
  plat::CSecureBuffer m_value;  // u16 big-endian length, then the DER
};
