/*
 * Converts four RSA keys on one thread for reference blobs, then converts them again on four
 * threads at once and counts results that differ. State shared between conversions would show as a
 * count above zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "skf/convert/DerReader.h"
#include "support/RsaKeyKit.h"

namespace {

// Imports of several threads convert at the same time: none may see
// another's elements.
TEST(DerReaderThreads, ConcurrentConversionsKeepApart) {
  struct SKey {
    qvtest::DerBytes der;
    RSAPRIVATEKEYBLOB blob;
  };
  std::vector<SKey> keys;
  for (unsigned bits : {1024u, 2048u}) {
    for (unsigned index : {0u, 1u}) {
      SKey key;
      key.der = qvtest::Pkcs1Der(qvtest::TestRsaKey(bits, index));
      uint32_t ulBits = 0;
      ASSERT_EQ(GetRsaPriKeyFromAsn1(key.der.data(), static_cast<uint32_t>(key.der.size()), &key.blob, &ulBits),
                SAR_OK);
      keys.push_back(key);
    }
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < keys.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Starting at t keeps the threads on different keys in the same round, so a mix-up changes
        // the bytes.
        const SKey& key = keys[(t + static_cast<size_t>(i)) % keys.size()];
        RSAPRIVATEKEYBLOB blob;
        uint32_t ulBits = 0;
        // Compares the whole uninitialised blob, so the conversion has to write every byte of it.
        if (GetRsaPriKeyFromAsn1(key.der.data(), static_cast<uint32_t>(key.der.size()), &blob, &ulBits) != SAR_OK ||
            memcmp(&blob, &key.blob, sizeof blob) != 0) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
