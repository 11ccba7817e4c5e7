// The file check's CRC and the whole check over a 2 MiB file, against zlib's
// crc32 over the same bytes in the same run. Target: within 1.5x of zlib.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dfuse/file/file_check.h"
#include "dfuse/file/file_format.h"
#include "dfuse/result_codes.h"

using namespace oskadi::dfuse;

namespace {

constexpr std::size_t kFileSize = 2 * 1024 * 1024;

// A real DfuSe file of 2 MiB: one target, one element of random bytes.
const std::vector<BYTE>& FileBytes() {
  static const std::vector<BYTE> bytes = [] {
    Image image{0, "Internal Flash", {{0x08000000, std::vector<BYTE>(kFileSize - 11 - 274 - 8 - 16)}}};
    std::mt19937 rng(1);
    for (auto& b : image.elements[0].data) b = static_cast<BYTE>(rng());
    std::vector<std::vector<BYTE>> targets(1);
    std::vector<BYTE> out;
    if (EncodeTarget(image, targets[0]) != STDFUFILES_NOERROR ||
        EncodeDfuFile(0x0483, 0xDF11, 0x2200, targets, out) != STDFUFILES_NOERROR || out.size() != kFileSize)
      std::abort();
    return out;
  }();
  return bytes;
}

const std::filesystem::path& FilePath() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("oskadi-bench-" + std::to_string(::getpid()) + ".dfu");
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(FileBytes().data()), FileBytes().size());
    return p;
  }();
  return path;
}

void BM_ZlibCrc32(benchmark::State& state) {
  const auto& b = FileBytes();
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0L, b.data(), static_cast<uInt>(b.size() - 4)));
  state.SetBytesProcessed(state.iterations() * b.size());
}
BENCHMARK(BM_ZlibCrc32)->MinTime(1.0);

void BM_CalculateCRC(benchmark::State& state) {
  const auto& b = FileBytes();
  for (auto _ : state) benchmark::DoNotOptimize(calculateCRC(b));
  state.SetBytesProcessed(state.iterations() * b.size());
}
BENCHMARK(BM_CalculateCRC)->MinTime(1.0);

void BM_ParseDFU_File(benchmark::State& state) {
  const auto& p = FilePath();
  for (auto _ : state) {
    WORD vid, pid, version;
    DWORD crc;
    if (ParseDFU_File(p, vid, pid, version, crc) != 0) state.SkipWithError("file check failed");
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * FileBytes().size());
}
BENCHMARK(BM_ParseDFU_File)->MinTime(1.0);

// Keeps each benchmark's CPU time per iteration for the ratios: on a shared
// machine it is steadier than wall time, and it still counts the reads.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) ns[r.run_name.function_name] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::error_code ec;
  std::filesystem::remove(FilePath(), ec);
  const double zlib = reporter.ns["BM_ZlibCrc32"];
  if (zlib <= 0) return 0;
  const double mb = kFileSize / 1e6;
  for (const char* name : {"BM_CalculateCRC", "BM_ParseDFU_File"}) {
    const double t = reporter.ns[name];
    if (t <= 0) continue;
    std::printf("%-18s %8.1f MB/s   %.2fx the time of zlib crc32 (%.1f MB/s)%s\n", name, mb / (t * 1e-9),
                t / zlib, mb / (zlib * 1e-9), t / zlib <= 1.5 ? "" : "   ABOVE TARGET 1.5x");
  }
  return 0;
}
