#include "codec/random_stream.h"

#include <cerrno>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "platform/system.h"

namespace oskadi::codec {

namespace {

// Only when the kernel's source is unavailable: nonce values never decide
// whether a file can be read, they only have to differ.
std::uint64_t ClockSeed() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
#endif
}

}  // namespace

TRandomStream& TRandomStream::Inst() {
  static TRandomStream instance;
  return instance;
}

TRandomStream::TRandomStream() { Randomize(); }

TRandomStream::TRandomStream(std::uint64_t Seed) : FValue(Seed) { Crunch(); }

void TRandomStream::Randomize() {
  std::uint8_t seed[8];
  if (platform::RandomBytes(seed, sizeof seed)) {
    FValue = 0;
    for (int i = 7; i >= 0; --i) FValue = (FValue << 8) | seed[i];  // least significant byte first
  } else {
    FValue = ClockSeed();
  }
  Crunch();
}

void TRandomStream::Crunch() {
  FValue = FValue * Factor + 1;
  FAvail = 8;
}

std::int64_t TRandomStream::Read(void* Buffer, std::int64_t Count) {
  if (Count < 1) return 0;
  const std::lock_guard<std::mutex> lock(mutex_);
  auto* out = static_cast<std::uint8_t*>(Buffer);
  for (std::int64_t i = 0; i < Count; ++i) {
    if (FAvail == 0) Crunch();
    out[i] = static_cast<std::uint8_t>(FValue >> (8 * (8 - FAvail)));
    --FAvail;
  }
  return Count;
}

}  // namespace oskadi::codec
