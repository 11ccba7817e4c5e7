#pragma once
// The nonce generator: a 64-bit linear congruential sequence seeded once per
// process from the operating system's random source.
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace oskadi::codec {

class TRandomStream {
 public:
  static constexpr std::uint64_t Factor = 0x5851F42D4C957F2DULL;

  // The process's one generator, made at the first request.
  static TRandomStream& Inst();

  // A generator with a given seed (tests); the first bytes handed out are
  // those of Seed * Factor + 1.
  explicit TRandomStream(std::uint64_t Seed);

  // Fills Buffer with Count bytes; returns Count (0 for a count below 1).
  // Safe to call from several threads.
  std::int64_t Read(void* Buffer, std::int64_t Count);

 private:
  TRandomStream();
  void Randomize();
  void Crunch();

  std::mutex mutex_;
  std::uint64_t FValue = 0;
  int FAvail = 0;
};

}  // namespace oskadi::codec
