#include "crypto/SM3.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "HashTestUtil.h"

namespace {

using hashtest::Bytes;
using hashtest::Hex;

std::string Sm3Hex(const std::vector<uint8_t>& msg) {
  SM3_CTX ctx;
  SM3Start(&ctx);
  SM3Update(&ctx, msg.data(), static_cast<uint32_t>(msg.size()));
  uint8_t out[SM3_DIGEST_LEN];
  SM3Finish(&ctx, out);
  return Hex(out, sizeof out);
}

TEST(SM3, PublishedVectors) {
  struct Case {
    std::string msg;
    const char* digest;
  };
  std::string abcd16;
  for (int i = 0; i < 16; ++i) abcd16 += "abcd";
  const Case cases[] = {
      // GM/T 0004-2012 Appendix A, examples 1 and 2.
      {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {abcd16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
      {"", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "639b6cc5e64d9e37a390b192df4fa1ea0720ab747ff692b9f38c4e66ad7b8c05"},
      {std::string(1000000, 'a'),
       "c8aaf89429554029e231941a2acc0ad61ff2a5acd8fadd25847a3a732b3b02c3"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sm3Hex(Bytes(c.msg)), c.digest) << c.msg.size() << " bytes";
}

// Lengths where the padding takes one or two blocks, fed whole and in pieces.
TEST(SM3, PaddingBoundariesAndSplitFeedingMatchOpenSsl) {
  std::mt19937 rng(3);
  for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000}) {
    std::vector<uint8_t> msg(len);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    std::string expect = Hex(hashtest::OpenSslDigest(EVP_sm3(), msg.data(), msg.size()));
    EXPECT_EQ(Sm3Hex(msg), expect) << len;
    for (size_t piece : {1, 63, 64, 65}) {
      SM3_CTX ctx;
      SM3Start(&ctx);
      for (size_t off = 0; off < len; off += piece) {
        SM3Update(&ctx, msg.data() + off, static_cast<uint32_t>(std::min(piece, len - off)));
        SM3Update(&ctx, msg.data(), 0);
      }
      uint8_t out[SM3_DIGEST_LEN];
      SM3Finish(&ctx, out);
      EXPECT_EQ(Hex(out, sizeof out), expect) << len << " in pieces of " << piece;
    }
  }
}

TEST(SM3, CompressIsTheBareCompressionFunction) {
  // "abc" padded by hand into one block: CF(IV, block) is the digest itself.
  uint8_t block[SM3_BLOCK_LEN] = {'a', 'b', 'c', 0x80};
  block[63] = 24;
  SM3_CTX ctx;
  SM3Start(&ctx);
  SM3Compress(&ctx, block);
  EXPECT_EQ(ctx.ulCountLow, 0u);
  uint8_t out[SM3_DIGEST_LEN];
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(ctx.V[i] >> (24 - 8 * k));
  }
  EXPECT_EQ(Hex(out, sizeof out),
            "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
}

// Messages of 512 MiB and more make the bit length carry out of 32 bits, and
// from 4 GiB the byte count uses its high half. Rather than hashing that much,
// the count is set as if that many blocks had gone before; the final block
// must then carry the full 64-bit length.
TEST(SM3, BitLengthUsesTheWholeCount) {
  struct Case {
    uint32_t low, high;
  };
  for (Case c : {Case{0x20000000, 0}, Case{0xFFFFFFC0, 0}, Case{0x40, 1}, Case{0x12345680, 0x9}}) {
    SM3_CTX ctx;
    SM3Start(&ctx);
    ctx.ulCountLow = c.low;
    ctx.ulCountHigh = c.high;
    uint8_t got[SM3_DIGEST_LEN];
    SM3Finish(&ctx, got);

    uint64_t bits = ((uint64_t{c.high} << 32) | c.low) * 8;
    uint8_t block[SM3_BLOCK_LEN] = {0x80};
    for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    SM3_CTX ref;
    SM3Start(&ref);
    SM3Compress(&ref, block);
    uint8_t expect[SM3_DIGEST_LEN];
    for (int i = 0; i < 8; ++i) {
      for (int k = 0; k < 4; ++k) {
        expect[4 * i + k] = static_cast<uint8_t>(ref.V[i] >> (24 - 8 * k));
      }
    }
    EXPECT_EQ(Hex(got, sizeof got), Hex(expect, sizeof expect))
        << std::hex << c.high << ":" << c.low;
  }
}

TEST(SM3, CountCarriesIntoTheHighHalf) {
  SM3_CTX ctx;
  SM3Start(&ctx);
  ctx.ulCountLow = 0xFFFFFFC0;
  uint8_t data[100] = {};
  SM3Update(&ctx, data, sizeof data);
  EXPECT_EQ(ctx.ulCountHigh, 1u);
  EXPECT_EQ(ctx.ulCountLow, 100u - 64u);
}

TEST(SM3, FinishWipesTheContext) {
  SM3_CTX ctx;
  SM3Start(&ctx);
  const uint8_t secret[] = "0123456789012345";
  SM3Update(&ctx, secret, 16);
  uint8_t out[SM3_DIGEST_LEN];
  SM3Finish(&ctx, out);
  SM3_CTX zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

}  // namespace
