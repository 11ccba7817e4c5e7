// The codec's transform in memory against OpenSSL's own aes-256-cbc over the
// same bytes, in the same run; prints codec/OpenSSL throughput ratios.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"

namespace {

using namespace oskadi::codec;

// Preallocated, so the measurement is the transform and not the allocator.
struct TSink : TStream {
  // Holds the transform's output; Write copies at offset `used` and never grows the vector, so
  // each run's whole output must fit in the capacity given here.
  std::vector<std::uint8_t> bytes;
  std::size_t used = 0;
  explicit TSink(std::size_t capacity) : bytes(capacity) {}
  void Write(const void* p, std::size_t n) override {
    std::memcpy(bytes.data() + used, p, n);
    used += n;
  }
};

std::vector<std::uint8_t> Random(std::size_t n) {
  // Fixed seed 1, so every call with the same n returns the same bytes and each benchmark works on
  // identical input from run to run.
  std::mt19937_64 rng(1);
  std::vector<std::uint8_t> b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

struct TProgram {
  TCryptographicLibrary library;
  TCodec codec;
  // The codec is configured once per benchmark, outside the timed loop, so key setup is not
  // measured.
  TProgram() { ConfigureProgramCodec(codec, library, u"Benchmark-Key-16"); }
};

// Fed as the file operations feed it: pieces of 1024 bytes.
void Feed(TCodec& codec, const std::vector<std::uint8_t>& in, bool encrypt) {
  // Cuts the input into 1024-byte pieces with a shorter last one: 2500 bytes go in as 1024, 1024
  // and 452.
  for (std::size_t at = 0; at < in.size(); at += 1024) {
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(1024, in.size() - at));
    if (encrypt)
      codec.EncryptMemory(in.data() + at, n);
    else
      codec.DecryptMemory(in.data() + at, n);
  }
}

void BM_CodecEncrypt(benchmark::State& state) {
  TProgram p;
  const auto plain = Random(state.range(0));
  TSink out(plain.size() + 8);
  for (auto _ : state) {
    // Rewinds the sink so each iteration overwrites the same preallocated bytes.
    out.used = 0;
    p.codec.Begin_EncryptMemory(out);
    Feed(p.codec, plain, true);
    p.codec.End_EncryptMemory();
    benchmark::DoNotOptimize(out.bytes.data());
  }
  // Counts the plaintext size, not the output size, so the codec's and OpenSSL's rates are over
  // the same bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CodecDecrypt(benchmark::State& state) {
  TProgram p;
  const auto plain = Random(state.range(0));
  TSink enc(plain.size() + 8);
  // Encrypts once, before the timed loop, so only decryption is measured.
  p.codec.Begin_EncryptMemory(enc);
  Feed(p.codec, plain, true);
  p.codec.End_EncryptMemory();
  // Keeps just the bytes actually written, so decryption sees exactly the encrypted output and not
  // the sink's unused tail.
  const std::vector<std::uint8_t> file(enc.bytes.begin(), enc.bytes.begin() + enc.used);
  TSink out(plain.size());
  for (auto _ : state) {
    out.used = 0;
    p.codec.Begin_DecryptMemory(out);
    Feed(p.codec, file, false);
    p.codec.End_DecryptMemory();
    benchmark::DoNotOptimize(out.bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The reference: one EVP aes-256-cbc context over the whole buffer, 8 KiB per
// call as `openssl enc` reads its input.
void EvpCbc(benchmark::State& state, bool encrypt) {
  const auto in = Random(state.range(0));
  std::vector<std::uint8_t> out(in.size());
  const auto key = Random(32), iv = Random(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    // Re-initialised each iteration so every pass starts again from the same key and IV.
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    // Padding off: both sizes are multiples of the 16-byte block, so every update writes exactly
    // its input length and no final call is made.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (std::size_t at = 0; at < in.size(); at += 8192) {
      int len = 0;
      EVP_CipherUpdate(ctx, out.data() + at, &len, in.data() + at, static_cast<int>(std::min<std::size_t>(8192, in.size() - at)));
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_OpenSslEncrypt(benchmark::State& state) { EvpCbc(state, true); }
void BM_OpenSslDecrypt(benchmark::State& state) { EvpCbc(state, false); }

constexpr std::int64_t kMiB = 1 << 20;
// Argument 1 MiB shows in the run's name as "/1048576" and 16 MiB as "/16777216", the suffixes
// main looks up.
BENCHMARK(BM_CodecEncrypt)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslEncrypt)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecDecrypt)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslDecrypt)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);

// Keeps each run's throughput so the ratios can be printed at the end.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const auto it = r.counters.find("bytes_per_second");
      // Keeps only plain iteration runs, leaving out aggregate rows such as mean or median; the
      // map key is the full name, e.g. "BM_CodecEncrypt/1048576".
      if (it != r.counters.end() && r.run_type == Run::RT_Iteration) rate[r.benchmark_name()] = it->second.value;
    }
    // The console table is still printed as usual.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nthroughput ratio codec / OpenSSL aes-256-cbc (higher is better, target >= 1.00):\n");
  for (const char* dir : {"Encrypt", "Decrypt"}) {
    for (const char* size : {"1048576", "16777216"}) {
      const auto c = reporter.rate.find(std::string("BM_Codec") + dir + "/" + size);
      const auto o = reporter.rate.find(std::string("BM_OpenSsl") + dir + "/" + size);
      // A ratio is printed only when both runs exist, for example a filter left one out, and
      // OpenSSL's rate is positive: 400 MB/s against 500 MB/s prints 0.80.
      if (c != reporter.rate.end() && o != reporter.rate.end() && o->second > 0)
        std::printf("  %s %8s bytes: %.2f\n", dir, size, c->second / o->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
