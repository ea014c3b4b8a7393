// The fuzz target of the X.509 reader: any input must be read without
// touching an octet outside it, every field it hands out must lie inside
// it, and a certificate it takes must give every item within the length
// the item reports.
//
// Its corpus is certificates OpenSSL makes; support/FuzzReplay.h runs it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/cert/Certificate.h"
#include "core/cert/X509Reader.h"
#include "support/CertMaker.h"
#include "support/FuzzReplay.h"

namespace {

void Check(bool bOk, const char* what) { qvtest::FuzzCheck("X509Reader", bOk, what); }

void CheckInside(const SDerItem& item, const uint8_t* pb, size_t n) {
  if (!item.IsSet()) return;
  Check(item.pbItem >= pb && item.ulItemLen <= static_cast<size_t>(pb + n - item.pbItem), "an item outside the input");
  Check(item.pbContent >= item.pbItem && item.pbContent + item.ulLen == item.pbItem + item.ulItemLen,
        "content outside its item");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  // A buffer of exactly the input's size, so that the sanitizer sees any
  // octet read past it.
  std::vector<uint8_t> in(data, data + size);
  const auto n = static_cast<uint32_t>(size);
  CX509Reader reader;
  const QVRESULT rv = reader.Parse(in.data(), n);
  CX509Reader again;
  Check(again.Parse(in.data(), n) == rv, "a second parse answers otherwise");
  if (rv != QVR_OK) {
    Check(rv == QVR_DATA_ERROR, "a refusal other than QVR_DATA_ERROR");
    return 0;
  }
  for (const SDerItem* item : {&reader.Serial(), &reader.SignatureParams(), &reader.Issuer(), &reader.Subject(),
                               &reader.NotBefore(), &reader.NotAfter(), &reader.PublicKeyInfo(), &reader.SubjectKeyId()})
    CheckInside(*item, in.data(), size);
  Check(reader.PublicKey() >= in.data() && reader.PublicKey() + reader.PublicKeyLen() <= in.data() + size,
        "public key outside the input");

  ICertificate* pCert = nullptr;
  Check(ICertificate::CreateICertificate(QV_CERT_TYPE_USER, in.data(), n, &pCert) == QVR_OK, "a parsed input refused");
  CertificatePtr cert(pCert);
  std::vector<uint8_t> out(size + 300);
  for (uint32_t item = QV_CERT_SUBJECT; item <= QV_CERT_SUBJECT_KEY_ID; ++item) {
    for (uint32_t bText : {0u, 1u}) {
      uint32_t ulLen = static_cast<uint32_t>(out.size());
      if (cert->GetCertInfo(item, out.data(), &ulLen, bText) == QVR_OK)
        Check(ulLen <= out.size(), "an item longer than its buffer");
      uint32_t ulShort = 0;
      const QVRESULT rvShort = cert->GetCertInfo(item, out.data(), &ulShort, bText);
      Check(rvShort != QVR_OK || ulShort == 0, "an item written into no room");
    }
  }
  return 0;
}

#ifndef QV_WITH_LIBFUZZER

namespace {

struct SPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// Certificates of RSA and EC keys with and without the extensions the
// reader looks at, with names in their several string types.
std::vector<qvtest::FuzzBytes> Corpus() {
  std::unique_ptr<EVP_PKEY, SPkeyFree> rsa(qvtest::NewRsaKey());
  std::unique_ptr<EVP_PKEY, SPkeyFree> ec(qvtest::NewEcKey());
  std::vector<qvtest::FuzzBytes> corpus;
  qvtest::SCertSpec full;
  full.keyUsage = "digitalSignature,keyEncipherment";
  corpus.push_back(qvtest::MakeCert(full, rsa.get(), ec.get()));
  qvtest::SCertSpec bare;
  bare.keyUsage = "";
  bare.subjectKeyId = {};
  bare.issuerCN = "";
  bare.serial = {0x80};
  corpus.push_back(qvtest::MakeCert(bare, ec.get(), rsa.get()));
  qvtest::SCertSpec bmp;
  bmp.bmpSubjectCN = true;
  bmp.org = "";
  corpus.push_back(qvtest::MakeCert(bmp, ec.get(), ec.get()));
  return corpus;
}

}  // namespace

int main(int argc, char** argv) {
  return qvtest::FuzzReplayMain(argc, argv, "X509Reader", Corpus(), LLVMFuzzerTestOneInput);
}

#endif  // QV_WITH_LIBFUZZER
