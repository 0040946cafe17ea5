// CRC-32 of the retain file against zlib's crc32, its continuation, the save's own CRC-32 and
// the residue test.
// Single-threaded: pure functions on the test thread.
#include <algorithm>
#include <cstdio>

#include "runtime/retain_state.h"

#include "tests/retain/retain_fixture.h"

namespace {

using retain_test::Bytes;

Bytes randomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST(GenerateCRC32Sum, AgreesWithZlibOnRandomData) {
  std::mt19937 rng(20240611);
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 31u, 255u, 256u, 1000u, 4096u, 65537u}) {
    for (int round = 0; round < 8; ++round) {
      Bytes b = randomBytes(rng, n);
      EXPECT_EQ(GenerateCRC32Sum(b.data(), static_cast<uint32_t>(b.size()), 0),
                retain_test::zlibCrc(b))
          << "length " << n;
    }
  }
}

TEST(GenerateCRC32Sum, ContinuesFromAnEarlierChecksum) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Bytes b = randomBytes(rng, rng() % 600);
    size_t split = b.empty() ? 0 : rng() % (b.size() + 1);
    uint32_t first = GenerateCRC32Sum(b.data(), static_cast<uint32_t>(split), 0);
    uint32_t whole =
        GenerateCRC32Sum(b.data() + split, static_cast<uint32_t>(b.size() - split), first);
    EXPECT_EQ(whole, retain_test::zlibCrc(b));
  }
}

TEST(GenerateCRC32Sum, ChecksumOfNothingIsZeroAndKeepsTheSeed) {
  EXPECT_EQ(GenerateCRC32Sum(nullptr, 0, 0), 0u);
  EXPECT_EQ(GenerateCRC32Sum(nullptr, 0, 0xCBF43926u), 0xCBF43926u);
  const char check[] = "123456789";
  EXPECT_EQ(GenerateCRC32Sum(check, 9, 0), 0xCBF43926u);  // the standard check value
}

TEST(SaveChecksum, EqualsGenerateCRC32SumForEveryLengthSeedAndSplit) {
  // The save continues retain_crc through its own one-line table: the same checksum as
  // GenerateCRC32Sum and zlib, from any seed, in pieces of any length (one-byte values, the
  // 127 bytes of a STRING, the 128-byte copy chunks).
  std::mt19937 rng(20261225);
  const char check[] = "123456789";
  EXPECT_EQ(retain::continueCrc32(check, 9, 0), 0xCBF43926u);  // the standard check value
  EXPECT_EQ(retain::continueCrc32(nullptr, 0, 0xCBF43926u), 0xCBF43926u);
  for (size_t n : {0u, 1u, 2u, 4u, 7u, 28u, 127u, 128u, 129u, 1000u, 4097u}) {
    for (int round = 0; round < 16; ++round) {
      Bytes b = randomBytes(rng, n);
      const uint32_t seed = round == 0 ? 0 : static_cast<uint32_t>(rng());
      const uint32_t len = static_cast<uint32_t>(n);
      ASSERT_EQ(retain::continueCrc32(b.data(), len, seed), GenerateCRC32Sum(b.data(), len, seed))
          << "length " << n << " seed " << seed;
      // Piece by piece, as a save writes its values one after the other.
      uint32_t running = 0;
      for (size_t at = 0; at < n;) {
        const size_t piece = std::min<size_t>(n - at, 1 + rng() % 130);
        running = retain::continueCrc32(b.data() + at, static_cast<uint32_t>(piece), running);
        at += piece;
      }
      ASSERT_EQ(running, retain_test::zlibCrc(b)) << "length " << n;
    }
  }
  // A file sealed with it (header, values, the checksum little-endian) passes the residue test.
  Bytes file = randomBytes(rng, 40);
  const uint32_t crc = retain::continueCrc32(file.data(), static_cast<uint32_t>(file.size()), 0);
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  EXPECT_EQ(GenerateCRC32Sum(file.data(), static_cast<uint32_t>(file.size()), 0), 0x2144DF1Cu);
}

// Runs CheckFileCRC over a temporary stream holding the bytes.
int residueOf(const Bytes& b) {
  FILE* f = std::tmpfile();
  if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
  std::rewind(f);
  int result = CheckFileCRC(f);
  std::fclose(f);
  return result;
}

TEST(CheckFileCRC, PassesExactlyForDataFollowedByItsChecksum) {
  std::mt19937 rng(99);
  for (size_t n : {0u, 1u, 36u, 4095u, 4096u, 4097u, 10000u}) {
    Bytes good = retain_test::sealed(randomBytes(rng, n));
    EXPECT_EQ(residueOf(good), 1) << "length " << n;

    Bytes last_changed = good;
    last_changed.back() ^= 0x01;
    EXPECT_EQ(residueOf(last_changed), 0);

    Bytes first_changed = good;
    first_changed.front() ^= 0x80;
    EXPECT_EQ(residueOf(first_changed), 0);

    Bytes truncated(good.begin(), good.end() - 1);
    EXPECT_EQ(residueOf(truncated), 0);

    Bytes extended = good;
    extended.push_back(0);
    EXPECT_EQ(residueOf(extended), 0);
  }
}

TEST(CheckFileCRC, FourZeroBytesPassAndAnEmptyStreamFails) {
  EXPECT_EQ(residueOf(Bytes{0, 0, 0, 0}), 1);
  EXPECT_EQ(residueOf(Bytes{}), 0);
}

TEST(CheckFileCRC, AStreamThatCannotBeReadFails) {
  // A write-only stream: every read fails at once.
  FILE* f = std::tmpfile();
  Bytes good = retain_test::sealed(Bytes{1, 2, 3});
  std::fwrite(good.data(), 1, good.size(), f);
  std::fflush(f);
  FILE* w = std::freopen(nullptr, "wb", f);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(CheckFileCRC(w), 0);
  std::fclose(w);
}

}  // namespace
