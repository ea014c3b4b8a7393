#pragma once
// X.509 certificates made by OpenSSL for the tests, so that no certificate
// file comes from elsewhere: a subject key, names, serial number, validity
// and the extensions a test asks for, signed by a key of the test's own.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace qvtest {

struct SCertSpec {
  std::string subjectCN = "Subject";  // empty: no common name
  std::string issuerCN = "Issuer";
  std::string org = "Quorvant Test";  // an O= before the CN in both names
  bool bmpSubjectCN = false;          // the subject CN as a BMPString
  std::vector<uint8_t> serial = {0x01, 0x02, 0x03};
  std::string notBefore = "20240102030405Z";  // UTCTime up to 2049
  std::string notAfter = "20540102030405Z";   // GeneralizedTime from 2050
  std::string keyUsage = "digitalSignature";  // empty: no extension
  std::vector<uint8_t> subjectKeyId = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA,
                                       0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4};  // empty: none
};

inline EVP_PKEY* NewRsaKey(unsigned bits = 1024) { return EVP_RSA_gen(bits); }
inline EVP_PKEY* NewEcKey() { return EVP_EC_gen("prime256v1"); }

inline void AddName(X509_NAME* name, const std::string& org, const std::string& cn, bool bmp) {
  if (!org.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  if (cn.empty()) return;
  if (!bmp) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                               static_cast<int>(cn.size()), -1, 0);
    return;
  }
  std::vector<unsigned char> ucs2;
  for (unsigned char c : cn) ucs2.insert(ucs2.end(), {0x00, c});
  X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_BMPSTRING, ucs2.data(), static_cast<int>(ucs2.size()), -1,
                             0);
}

// The DER certificate of subjectKey's public key, signed by signerKey.
inline std::vector<uint8_t> MakeCert(const SCertSpec& spec, EVP_PKEY* subjectKey, EVP_PKEY* signerKey) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  BIGNUM* serial = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), spec.notBefore.c_str());
  ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), spec.notAfter.c_str());
  AddName(X509_get_subject_name(cert), spec.org, spec.subjectCN, spec.bmpSubjectCN);
  AddName(X509_get_issuer_name(cert), spec.org, spec.issuerCN, false);
  X509_set_pubkey(cert, subjectKey);
  if (!spec.keyUsage.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, spec.keyUsage.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!spec.subjectKeyId.empty()) {
    ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(id, spec.subjectKeyId.data(), static_cast<int>(spec.subjectKeyId.size()));
    X509_add1_ext_i2d(cert, NID_subject_key_identifier, id, 0, 0);
    ASN1_OCTET_STRING_free(id);
  }
  X509_sign(cert, signerKey, EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::vector<uint8_t> out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// The DER SubjectPublicKeyInfo of a key.
inline std::vector<uint8_t> PublicKeyInfo(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  std::vector<uint8_t> out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

}  // namespace qvtest
