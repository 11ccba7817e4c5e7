// The bootloader model on its own: state machine, DfuSe commands, flash
// rights, timing and faults, driven with a clock of the test's own.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "sim/dfu_device.h"

namespace oskadi::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// A decoded GETSTATUS reply: bStatus, the 24-bit little-endian bwPollTimeout in milliseconds, and
// bState.
struct Status {
  DfuStatus status;
  std::uint32_t poll_ms;
  DfuState state;
};

// A host with a fake clock that advances only when the test says so.
struct Host {
  // The default DeviceConfig gives the three-alternate device whose descriptors the first test
  // checks.
  explicit Host(DeviceConfig config = {}) : dev(std::move(config)) {}

  ControlReply Send(std::uint8_t type, std::uint8_t request, std::uint16_t value, const Bytes& out,
                    std::uint16_t length) {
    // Every request is stamped with the fake clock's now. complete_at, the time the device would
    // have answered, is kept in last_complete for the timing tests.
    ControlReply r = dev.Control(Setup{type, request, value, 0, length}, out, now);
    last_complete = r.complete_at;
    return r;
  }
  ControlReply Dnload(std::uint16_t block, const Bytes& data) {
    // 0x21 is a class request from the host to the interface and 0xA1 the same toward the host.
    // Request codes 0 to 6 are DFU DETACH, DNLOAD, UPLOAD, GETSTATUS, CLRSTATUS, GETSTATE and
    // ABORT, and the block number goes in wValue.
    return Send(0x21, 1, block, data, std::uint16_t(data.size()));
  }
  ControlReply Upload(std::uint16_t block, std::uint16_t length) { return Send(0xA1, 2, block, {}, length); }
  ControlReply Abort() { return Send(0x21, 6, 0, {}, 0); }
  ControlReply ClrStatus() { return Send(0x21, 4, 0, {}, 0); }
  Status GetStatus() {
    ControlReply r = Send(0xA1, 3, 0, {}, 6);
    EXPECT_EQ(r.kind, ControlReply::Kind::kOk);
    // A reply of the wrong size, already reported by the expectation above, becomes errUNKNOWN
    // with appIDLE.
    if (r.data.size() != 6) return {DfuStatus::errUNKNOWN, 0, DfuState::appIDLE};
    return {DfuStatus(r.data[0]), std::uint32_t(r.data[1] | r.data[2] << 8 | r.data[3] << 16), DfuState(r.data[4])};
  }
  // DNLOAD, then GETSTATUS until the device is done, honouring the poll timeout.
  Status Run(std::uint16_t block, const Bytes& data) {
    // If the DNLOAD itself is refused, the device's own status and state take the place of a
    // GETSTATUS reply, with no poll time.
    if (Dnload(block, data).kind != ControlReply::Kind::kOk) return {dev.Status(), 0, dev.State()};
    Status s = GetStatus();
    while (s.state == DfuState::dfuDNBUSY) {
      // Time moves on by exactly the requested poll timeout, so a device that stays busy until its
      // work is done answers idle on the next poll.
      now += milliseconds(s.poll_ms);
      s = GetStatus();
    }
    return s;
  }
  Status Command(std::uint8_t code, std::optional<std::uint32_t> address = std::nullopt) {
    // DfuSe commands travel as block 0: the command byte, then, for commands that take one, the
    // 32-bit address least significant byte first, so 0x08010000 becomes 00 00 01 08.
    Bytes b = {code};
    if (address)
      for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(*address >> (8 * i)));
    return Run(0, b);
  }

  DfuDevice dev;
  TimePoint now{};
  TimePoint last_complete{};
};

// The bytes count up from seed and wrap after 0xFF, since the element type is uint8_t.
Bytes Pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), seed);
  return b;
}

TEST(SimModel, DescriptorsDescribeAnStm32Bootloader) {
  DfuDevice dev{DeviceConfig{}};
  // Offsets 8, 10 and 12 of the 18-byte device descriptor hold idVendor, idProduct and bcdDevice.
  Bytes dd = dev.DeviceDescriptor();
  ASSERT_EQ(dd.size(), 18u);
  EXPECT_EQ(dd[8] | dd[9] << 8, 0x0483);
  EXPECT_EQ(dd[10] | dd[11] << 8, 0xDF11);
  EXPECT_EQ(dd[12] | dd[13] << 8, 0x2200);

  Bytes cd = dev.ConfigDescriptor();
  // The descriptor is one 9-byte configuration descriptor, one 9-byte interface descriptor per
  // alternate and the 9-byte DFU functional descriptor; bytes 2 and 3 hold that total length.
  ASSERT_EQ(cd.size(), 9u + 3 * 9 + 9);
  EXPECT_EQ(cd[2] | cd[3] << 8, int(cd.size()));
  for (int alt = 0; alt < 3; ++alt) {
    const std::uint8_t* i = &cd[9 + 9 * alt];
    // Each interface has class 0xFE, subclass 1 and protocol 2 (DFU mode), its alternate number in
    // byte 3 and string index 4 + alt, so alternate 0's layout string is string descriptor 4.
    EXPECT_EQ(Bytes(i, i + 9), (Bytes{9, 4, 0, std::uint8_t(alt), 0, 0xFE, 1, 2, std::uint8_t(4 + alt)}));
  }
  // The DFU functional descriptor gives attributes 0x0B, a detach timeout of 255 ms, a transfer
  // size of 0x0800 (2048 bytes, the largest block these tests accept) and DFU version 0x011A.
  EXPECT_EQ(Bytes(cd.end() - 9, cd.end()), (Bytes{9, 0x21, 0x0B, 255, 0, 0x00, 0x08, 0x1A, 0x01}));

  Bytes s = dev.StringDescriptor(4);
  std::string text;
  // String descriptors hold UTF-16LE after a two-byte header; taking every other byte is enough
  // for this ASCII text.
  for (std::size_t i = 2; i < s.size(); i += 2) text += char(s[i]);
  EXPECT_EQ(text, "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg");
  // Index 9 names no string, so the result is empty.
  EXPECT_TRUE(dev.StringDescriptor(9).empty());
}

TEST(SimModel, LayoutsParseEveryFormAndRefuseBadOnes) {
  AltLayout f4 = ParseLayout("@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg");
  EXPECT_EQ(f4.name, "Internal Flash");
  // 4 + 1 + 7 = 12 sectors. The first four take 4 × 16 KiB = 0x10000, so sector 4 starts at
  // 0x08010000 and is 64 KiB long, and 7 × 128 KiB more ends at 0x08100000, 1 MiB past the base.
  ASSERT_EQ(f4.sectors.size(), 12u);
  EXPECT_EQ(f4.sectors[4].start, 0x08010000u);
  EXPECT_EQ(f4.sectors[4].size, 0x10000u);
  EXPECT_EQ(f4.sectors[11].start + f4.sectors[11].size, 0x08100000u);
  // A second address segment starts a new run of sectors. M multiplies by 1 MiB, and a space in
  // place of the multiplier before the type letter means plain bytes.
  AltLayout two = ParseLayout("@Bank /0x08000000/2*001Ka/0x08100000/1*2Md");
  ASSERT_EQ(two.sectors.size(), 3u);
  EXPECT_EQ(two.sectors[2].start, 0x08100000u);
  EXPECT_EQ(two.sectors[2].size, 2u * 1024 * 1024);
  EXPECT_EQ(ParseLayout("@OTP /0x1FFF7800/01*512 e").sectors[0].size, 512u);

  // The bad forms each lack something: the leading @, the address, the sector list, or the type
  // letter. Others use an invalid letter or an unknown multiplier, run past the 32-bit space
  // (0xFFFFF000 + 8 KiB), count zero sectors, or write the address without 0x.
  for (const char* bad : {"Internal", "@Flash", "@X /0x08000000", "@X /0x08000000/2*016", "@X /0x08000000/2*016Kz",
                          "@X /0x08000000/2*016Qg", "@X /0xFFFFF000/2*4Kg", "@X /0x08000000/0*4Kg", "@X /08000000/1*4Kg"})
    EXPECT_THROW(ParseLayout(bad), std::invalid_argument) << bad;
  DeviceConfig overlapping;
  // A covers 0x08000000 to 0x08008000 and B begins at 0x08004000 inside it, so the device refuses
  // to be built.
  overlapping.alts = {{"@A /0x08000000/2*16Kg"}, {"@B /0x08004000/1*16Kg"}};
  EXPECT_THROW(DfuDevice{overlapping}, std::invalid_argument);
}

// A layout may claim nearly all of the address space: its memory reads as
// erased and exists only where written. An undescribed layout is served as
// it is, with no memory behind it.
TEST(SimModel, ClaimedMemoryIsMadeWhereWrittenAndRawLayoutsAreServedAsTheyAre) {
  DeviceConfig config;
  config.alts = {{"@Huge /0x00000000/3840*001Mg/0xF0000000/1*016Kg"},
                 {"@Flash /0x08000000/4*016Kz", AltKind::kUndescribed}};
  DfuDevice dev(config);
  // 3840 × 1 MiB reaches 0xF0000000, where the 16 KiB segment continues, giving (3840 << 20) +
  // 0x4000 bytes in all.
  EXPECT_EQ(dev.AltSize(0), (3840ull << 20) + 0x4000);
  // Memory never written in a described layout reads back as 0xFF.
  EXPECT_EQ(dev.Read(0xE0000000, 4), Bytes(4, 0xFF));
  dev.Write(0xF0000010, Bytes{1, 2, 3, 4});  // makes the 16 KiB zone only
  // The read from 0xF000000E straddles the write at 0xF0000010, so two erased bytes show on each
  // side of it.
  EXPECT_EQ(dev.Read(0xF000000E, 8), (Bytes{0xFF, 0xFF, 1, 2, 3, 4, 0xFF, 0xFF}));
  EXPECT_EQ(dev.Read(0x10, 2), Bytes(2, 0xFF));
  // The undescribed alternate parses to no sectors and a size of zero. Yet its string descriptor
  // (index 4 + 1) repeats the text as given, including the Kz type that ParseLayout refuses.
  EXPECT_EQ(dev.Layouts()[1].sectors.size(), 0u);
  EXPECT_EQ(dev.AltSize(1), 0u);
  const Bytes s = dev.StringDescriptor(5);
  std::string text;
  for (std::size_t i = 2; i < s.size(); i += 2) text += char(s[i]);
  EXPECT_EQ(text, "@Flash /0x08000000/4*016Kz");
}

// Requests that are not valid in a state stall and leave the device in
// dfuERROR; CLRSTATUS is the only way out.
TEST(SimModel, InvalidRequestsStallIntoDfuError) {
  struct Case {
    const char* name;
    std::function<void(Host&)> setup;
    std::function<ControlReply(Host&)> request;
  };
  auto none = [](Host&) {};
  // Each case reaches a state where the request is not allowed. The requests: an upload
  // mid-download, a download after a full-length upload block, a zero-length download in dfuIDLE,
  // block 1, a block past 2048 bytes, unknown command 0x55, a three-byte set-address, CLRSTATUS
  // outside dfuERROR, and DETACH in DFU mode.
  std::vector<Case> cases = {
      {"upload during download", [](Host& h) { h.Command(0x21, 0x08000000); },
       [](Host& h) { return h.Upload(2, 16); }},
      {"dnload during upload", [](Host& h) { h.Upload(2, 2048); }, [](Host& h) { return h.Dnload(2, Pattern(16)); }},
      {"zero-length dnload in dfuIDLE", none, [](Host& h) { return h.Dnload(2, {}); }},
      {"block 1", none, [](Host& h) { return h.Dnload(1, Pattern(16)); }},
      {"block larger than wTransferSize", none, [](Host& h) { return h.Dnload(2, Pattern(2049)); }},
      {"unknown command", none, [](Host& h) { return h.Dnload(0, {0x55, 0, 0, 0, 8}); }},
      {"set address with a short payload", none, [](Host& h) { return h.Dnload(0, {0x21, 0, 0}); }},
      {"clrstatus outside dfuERROR", none, [](Host& h) { return h.ClrStatus(); }},
      {"detach in DFU mode", none, [](Host& h) { return h.Send(0x21, 0, 1000, {}, 0); }},
  };
  for (const Case& c : cases) {
    Host h;
    c.setup(h);
    EXPECT_EQ(c.request(h).kind, ControlReply::Kind::kStall) << c.name;
    EXPECT_EQ(h.dev.State(), DfuState::dfuERROR) << c.name;
    // In dfuERROR even ABORT stalls; only CLRSTATUS brings the device back to dfuIDLE with status
    // OK.
    EXPECT_EQ(h.Abort().kind, ControlReply::Kind::kStall) << c.name;
    EXPECT_EQ(h.ClrStatus().kind, ControlReply::Kind::kOk) << c.name;
    EXPECT_EQ(h.dev.State(), DfuState::dfuIDLE) << c.name;
    EXPECT_EQ(h.dev.Status(), DfuStatus::OK) << c.name;
  }
}

TEST(SimModel, CommandsFollowTheDfuSeExchange) {
  Host h;
  // Block 0 read in dfuIDLE returns the supported command codes; at 4 bytes the reply is shorter
  // than the 64 asked for.
  EXPECT_EQ(h.Upload(0, 64).data, (Bytes{0x00, 0x21, 0x41, 0x92}));
  EXPECT_EQ(h.dev.State(), DfuState::dfuIDLE);  // a short block ends the upload

  // Command 0x21 with address 0x08010000 sets the address pointer.
  ASSERT_EQ(h.Dnload(0, {0x21, 0x00, 0x00, 0x01, 0x08}).kind, ControlReply::Kind::kOk);
  EXPECT_EQ(h.dev.State(), DfuState::dfuDNLOAD_SYNC);
  Status first = h.GetStatus();
  EXPECT_EQ(first.state, DfuState::dfuDNBUSY);  // the first poll always reports busy
  EXPECT_EQ(h.GetStatus().state, DfuState::dfuDNLOAD_IDLE);
  // Once the command has completed, the pointer reads 0x08010000.
  EXPECT_EQ(h.dev.AddressPointer(), 0x08010000u);

  // 0x20000000 lies in no sector of alternate 0, so the command fails with errTARGET and leaves
  // the pointer where it was.
  Status bad = h.Command(0x21, 0x20000000);
  EXPECT_EQ(bad.state, DfuState::dfuERROR);
  EXPECT_EQ(bad.status, DfuStatus::errTARGET);
  EXPECT_EQ(h.dev.AddressPointer(), 0x08010000u);
}

TEST(SimModel, EraseSetsExactlyTheSectorToFF) {
  Host h;
  // Fill presets memory contents directly, outside the protocol.
  h.dev.Fill(0x08000000, 0x20000, 0x00);
  // 0x08005000 falls in the 16 KiB sector from 0x08004000 to 0x08008000, so only that sector turns
  // to 0xFF, with the bytes on either side unchanged.
  Status s = h.Command(0x41, 0x08005000);  // inside the second 16 KiB sector
  EXPECT_EQ(s.status, DfuStatus::OK);
  EXPECT_EQ(h.dev.Read(0x08004000, 0x4000), Bytes(0x4000, 0xFF));
  EXPECT_EQ(h.dev.Read(0x08003FFF, 1), Bytes{0x00});
  EXPECT_EQ(h.dev.Read(0x08008000, 1), Bytes{0x00});

  h.dev.Fill(0x08000000, 0x100000, 0x00);
  // Command 0x41 with no address erases the whole alternate.
  EXPECT_EQ(h.Command(0x41).status, DfuStatus::OK);  // mass erase
  EXPECT_EQ(h.dev.Read(0x08000000, 0x100000), Bytes(0x100000, 0xFF));
  // One sector erase plus the twelve sectors of the mass erase make 13, so erases counts sectors.
  EXPECT_EQ(h.dev.GetCounters().erases, 13u);
}

// Writes land at pointer + (block - 2) * block length, only where the
// layout allows and only into erased flash.
TEST(SimModel, WritesFollowAddressingAndRights) {
  struct Case {
    const char* name;
    int alt;
    std::uint32_t pointer;
    std::uint16_t block;
    std::size_t length;
    std::uint8_t existing;
    DfuStatus expected;
  };
  // The third block of a run lands at pointer + 2 × 2048. The end-of-flash case starts 8 bytes
  // before 0x08100000 with 16 to write. OTP (alternate 2) can be written but not erased, so
  // writing it twice fails. The added alternate 3 has type a and takes no writes.
  const Case cases[] = {
      {"erased flash", 0, 0x08000000, 2, 2048, 0xFF, DfuStatus::OK},
      {"third block of a run", 0, 0x08000000, 4, 2048, 0xFF, DfuStatus::OK},
      {"programmed flash", 0, 0x08000000, 2, 16, 0x00, DfuStatus::errPROG},
      {"across the end of flash", 0, 0x080FFFF8, 2, 16, 0xFF, DfuStatus::errADDRESS},
      {"OTP once", 2, 0x1FFF7800, 2, 16, 0xFF, DfuStatus::OK},
      {"OTP twice", 2, 0x1FFF7800, 2, 16, 0x00, DfuStatus::errPROG},
      {"read-only memory", 3, 0x1FFF0000, 2, 16, 0xFF, DfuStatus::errWRITE},
  };
  for (const Case& c : cases) {
    DeviceConfig config;
    // Appends alternate 3, a 30 KiB region at 0x1FFF0000, after the default three.
    config.alts.push_back({"@System /0x1FFF0000/01*030Ka"});
    Host h(config);
    ASSERT_TRUE(h.dev.SetAlternate(0, c.alt));
    // Fill covers at most 8 KiB, cut at the 1 MiB end of flash for alternate 0 (0x08100000 −
    // 0x080FFFF8 = 8 bytes in the end case). Alternate 2 gets its whole 512 bytes and alternate 3
    // its 30 KiB.
    std::size_t fill_length = std::min<std::size_t>(0x100000000ull - c.pointer, 0x2000);
    if (c.alt == 0) fill_length = std::min<std::size_t>(fill_length, 0x08100000 - c.pointer);
    if (c.alt == 2) fill_length = 512;
    if (c.alt == 3) fill_length = 30 * 1024;
    h.dev.Fill(c.pointer, fill_length, c.existing);
    ASSERT_EQ(h.Command(0x21, c.pointer).status, DfuStatus::OK) << c.name;
    Bytes data = Pattern(c.length);
    Status s = h.Run(c.block, data);
    EXPECT_EQ(s.status, c.expected) << c.name;
    EXPECT_EQ(s.state, c.expected == DfuStatus::OK ? DfuState::dfuDNLOAD_IDLE : DfuState::dfuERROR) << c.name;
    // On success the data must sit at pointer + (block − 2) × length. On failure the old bytes
    // must be unchanged, except in the end-of-flash case, where part of the range lies outside
    // alternate 0.
    if (c.expected == DfuStatus::OK)
      EXPECT_EQ(h.dev.Read(c.pointer + (c.block - 2) * std::uint32_t(c.length), c.length), data) << c.name;
    else if (c.pointer + c.length <= 0x08100000 || c.alt != 0)
      EXPECT_EQ(h.dev.Read(c.pointer, c.length), Bytes(c.length, c.existing)) << c.name;
  }
}

TEST(SimModel, UploadsReadOnlyReadableMemory) {
  DeviceConfig config;
  // Appends alternate 3 at 0x20000000 with type d, which the test expects to refuse reads.
  config.alts.push_back({"@Hidden /0x20000000/01*001Kd"});
  Host h(config);
  Bytes data = Pattern(4096, 7);
  // Presets 4 KiB of flash directly, so the uploads have known contents.
  h.dev.Write(0x08000000, data);
  h.Command(0x21, 0x08000000);
  // ABORT takes the device from dfuDNLOAD_IDLE to dfuIDLE, where uploads may start.
  h.Abort();
  EXPECT_EQ(h.Upload(2, 2048).data, Bytes(data.begin(), data.begin() + 2048));
  EXPECT_EQ(h.Upload(3, 2048).data, Bytes(data.begin() + 2048, data.end()));
  // Two full 2048-byte blocks do not end the upload, unlike the short block in the command test.
  EXPECT_EQ(h.dev.State(), DfuState::dfuUPLOAD_IDLE);
  h.Abort();

  ASSERT_TRUE(h.dev.SetAlternate(0, 3));
  h.Command(0x21, 0x20000000);
  h.Abort();
  // The unreadable region stalls the upload with errTARGET.
  EXPECT_EQ(h.Upload(2, 16).kind, ControlReply::Kind::kStall);
  EXPECT_EQ(h.dev.Status(), DfuStatus::errTARGET);

  h.ClrStatus();
  ASSERT_TRUE(h.dev.SetAlternate(0, 0));
  // With read protection on, the same upload from flash stalls with errVENDOR instead.
  h.dev.SetReadProtected(true);
  EXPECT_EQ(h.Upload(2, 16).kind, ControlReply::Kind::kStall);
  EXPECT_EQ(h.dev.Status(), DfuStatus::errVENDOR);
}

TEST(SimModel, PollTimeoutsComeFromTheTimingModel) {
  struct Case {
    const char* name;
    double scale;
    std::uint32_t address;  // erase of the sector there, or a 2 KiB write when 0
    std::uint32_t expected_ms;
    bool mass = false;  // a mass erase instead
  };
  // Erase times rise with sector size: 450 ms for 16 KiB, 900 ms for 64 KiB and 2000 ms for 128
  // KiB, while a 2 KiB block takes 104 ms. The scale multiplies each time, so 0.5 turns 2000 into
  // 1000 and 0 removes the wait.
  const Case cases[] = {
      {"16 KiB erase", 1, 0x08000000, 450},   {"64 KiB erase", 1, 0x08010000, 900},
      {"128 KiB erase", 1, 0x08020000, 2000}, {"2 KiB program", 1, 0, 104},
      {"half scale", 0.5, 0x08020000, 1000},  {"zero time", 0, 0x08020000, 0},
      {"mass erase", 1, 0, 16000, true},
  };
  for (const Case& c : cases) {
    DeviceConfig config;
    config.timing = Timing::Realistic(c.scale);
    Host h(config);
    if (c.mass) ASSERT_EQ(h.Dnload(0, {0x41}).kind, ControlReply::Kind::kOk);
    else if (c.address) ASSERT_EQ(h.Dnload(0, {0x41, std::uint8_t(c.address), std::uint8_t(c.address >> 8),
                                          std::uint8_t(c.address >> 16), std::uint8_t(c.address >> 24)})
                                 .kind,
                             ControlReply::Kind::kOk);
    else ASSERT_EQ(h.Dnload(2, Pattern(2048)).kind, ControlReply::Kind::kOk);
    Status s = h.GetStatus();
    EXPECT_EQ(s.state, DfuState::dfuDNBUSY) << c.name;
    EXPECT_EQ(s.poll_ms, c.expected_ms) << c.name;
    // Polled at once: the reply waits until the work is done.
    EXPECT_EQ(h.GetStatus().state, DfuState::dfuDNLOAD_IDLE) << c.name;
    // The device completes exactly the poll timeout after the request, and only that one timeout
    // enters the sum.
    EXPECT_EQ(h.last_complete, h.now + milliseconds(c.expected_ms)) << c.name;
    EXPECT_EQ(h.dev.GetCounters().poll_timeout_ms_sum, c.expected_ms) << c.name;
  }
}

TEST(SimModel, AnUploadBlockTakesItsBusTime) {
  struct Case {
    const char* name;
    double scale;
    std::uint16_t length;
    std::int64_t expected_us;
  };
  // A block's bus time grows with its length: 9000 µs for 2048 bytes and half that for 1024. The
  // scale multiplies it, so 0.1 gives 900 µs.
  const Case cases[] = {
      {"2 KiB at full speed", 1, 2048, 9000}, {"1 KiB", 1, 1024, 4500},
      {"tenth speed", 0.1, 2048, 900},        {"zero time", 0, 2048, 0},
  };
  for (const Case& c : cases) {
    DeviceConfig config;
    config.timing = Timing::Realistic(c.scale);
    Host h(config);
    ASSERT_EQ(h.Upload(2, c.length).kind, ControlReply::Kind::kOk) << c.name;
    EXPECT_EQ(h.last_complete - h.now, std::chrono::microseconds(c.expected_us)) << c.name;
    EXPECT_EQ(h.dev.GetCounters().upload_us_sum, std::uint64_t(c.expected_us)) << c.name;
    EXPECT_EQ(h.dev.GetCounters().poll_timeout_ms_sum, 0u) << c.name;  // no poll: the bus itself is slow
  }
}

TEST(SimModel, EarlyPollStallsOnPartsThatDoSo) {
  DeviceConfig config;
  config.timing = Timing::Realistic();
  Host h(config);
  // With stall_early_poll set, a GETSTATUS sent before the announced 104 ms have passed stalls
  // instead of waiting.
  h.dev.SetFaults({.stall_early_poll = true});
  h.Dnload(2, Pattern(2048));
  // This first GETSTATUS only announces the wait; the next one, at the same fake time, comes too
  // early.
  EXPECT_EQ(h.GetStatus().poll_ms, 104u);
  EXPECT_EQ(h.Send(0xA1, 3, 0, {}, 6).kind, ControlReply::Kind::kStall);
  h.now += milliseconds(104);
  EXPECT_EQ(h.GetStatus().state, DfuState::dfuDNLOAD_IDLE);
}

TEST(SimModel, FaultsFireAtTheirCount) {
  {
    Host h;  // error status at the 2nd data block
    // Only data blocks count, not the set-address command. Block 3, written at 0x08000800, is
    // therefore the second block and fails, leaving its bytes erased.
    h.dev.SetFaults({.block_error = Faults::BlockError{2, DfuStatus::errWRITE}});
    h.Command(0x21, 0x08000000);
    EXPECT_EQ(h.Run(2, Pattern(2048)).status, DfuStatus::OK);
    Status s = h.Run(3, Pattern(2048));
    EXPECT_EQ(s.state, DfuState::dfuERROR);
    EXPECT_EQ(s.status, DfuStatus::errWRITE);
    EXPECT_EQ(h.dev.Read(0x08000800, 4), Bytes(4, 0xFF));
  }
  {
    Host h;  // an address that cannot be erased
    // The fault hits the erase of the sector that contains 0x08020010, the 128 KiB sector starting
    // at 0x08020000.
    h.dev.SetFaults({.address_error = Faults::AddressError{0x08020010, DfuStatus::errERASE}});
    EXPECT_EQ(h.Command(0x41, 0x08000000).status, DfuStatus::OK);
    EXPECT_EQ(h.Command(0x41, 0x08020000).status, DfuStatus::errERASE);
  }
  {
    Host h;  // stall at the 3rd DNLOAD
    // The set-address command is DNLOAD 1 and block 2 is DNLOAD 2, so block 3 is the third and
    // stalls with errSTALLEDPKT.
    h.dev.SetFaults({.stall = Faults::Stall{Request::kDnload, 3}});
    h.Command(0x21, 0x08000000);
    h.Run(2, Pattern(16));
    EXPECT_EQ(h.Dnload(3, Pattern(16)).kind, ControlReply::Kind::kStall);
    EXPECT_EQ(h.dev.Status(), DfuStatus::errSTALLEDPKT);
  }
  {
    Host h;  // gone during the 5th request, and for good
    // Request 5 is GETSTATE; after four answered requests, the fifth and every later one return
    // kVanish.
    h.dev.SetFaults({.unplug_after_requests = 4});
    for (int i = 0; i < 4; ++i) EXPECT_EQ(h.Send(0xA1, 5, 0, {}, 1).kind, ControlReply::Kind::kOk);
    EXPECT_EQ(h.Send(0xA1, 5, 0, {}, 1).kind, ControlReply::Kind::kVanish);
    EXPECT_EQ(h.Send(0xA1, 5, 0, {}, 1).kind, ControlReply::Kind::kVanish);
  }
  {
    Host h;  // gone during the 2nd data block
    // Upload block 2 is the first data block and block 3 the second, which unplugs the device.
    h.dev.SetFaults({.unplug_at_block = 2});
    h.Command(0x21, 0x08000000);
    h.Abort();
    EXPECT_EQ(h.Upload(2, 2048).kind, ControlReply::Kind::kOk);
    EXPECT_EQ(h.Upload(3, 2048).kind, ControlReply::Kind::kVanish);
    EXPECT_TRUE(h.dev.Vanished());
  }
  {
    Host h;  // busy forever, asking for a poll every 5 ms
    // The device stays in dfuDNBUSY however much time passes: 50 polls of 5 ms add 250 ms to the
    // poll-timeout sum.
    h.dev.SetFaults({.stay_busy_poll_ms = 5});
    h.Dnload(2, Pattern(16));
    for (int i = 0; i < 50; ++i) {
      Status s = h.GetStatus();
      ASSERT_EQ(s.state, DfuState::dfuDNBUSY);
      ASSERT_EQ(s.poll_ms, 5u);
      h.now += milliseconds(5);
    }
    EXPECT_EQ(h.dev.GetCounters().poll_timeout_ms_sum, 250u);
  }
}

TEST(SimModel, StartsInErrorWhenAskedAndClearsLikeAnStm32) {
  DeviceConfig config;
  // start_in_error boots into dfuERROR with errFIRMWARE, and CLRSTATUS returns the device to
  // dfuIDLE.
  config.start_in_error = true;
  Host h(config);
  Status s = h.GetStatus();
  EXPECT_EQ(s.state, DfuState::dfuERROR);
  EXPECT_EQ(s.status, DfuStatus::errFIRMWARE);
  EXPECT_EQ(h.ClrStatus().kind, ControlReply::Kind::kOk);
  EXPECT_EQ(h.GetStatus().state, DfuState::dfuIDLE);
}

TEST(SimModel, LeavingAndOptionBytesTakeTheDeviceOffTheBus) {
  Host leave;
  leave.Command(0x21, 0x08004000);
  // A zero-length DNLOAD in dfuDNLOAD_IDLE asks the device to leave DFU mode and start from the
  // address pointer, here 0x08004000.
  ASSERT_EQ(leave.Dnload(2, {}).kind, ControlReply::Kind::kOk);
  EXPECT_EQ(leave.dev.GetCounters().leaves, 0u);  // the GETSTATUS starts the manifestation
  EXPECT_EQ(leave.GetStatus().state, DfuState::dfuMANIFEST);
  // TakeBusAction reports the pending bus event, here a detach; after it, every request vanishes.
  EXPECT_EQ(leave.dev.TakeBusAction(), BusAction::kDetach);
  EXPECT_EQ(leave.Send(0xA1, 5, 0, {}, 1).kind, ControlReply::Kind::kVanish);
  EXPECT_EQ(leave.dev.GetCounters().leaves, 1u);
  // leave_address records where the pointer stood when the device left.
  EXPECT_EQ(leave.dev.GetCounters().leave_address, 0x08004000u);

  Host options;
  // Alternate 1 holds the option bytes at 0x1FFFC000.
  ASSERT_TRUE(options.dev.SetAlternate(0, 1));
  // Contents other than 0xFF are preset, so the write below shows that option bytes take new
  // values over old ones.
  options.dev.Fill(0x1FFFC000, 16, 0x55);
  options.Command(0x21, 0x1FFFC000);
  // Setting the address raises no bus event; writing the option bytes raises a reset at the first
  // GETSTATUS.
  EXPECT_EQ(options.dev.TakeBusAction(), BusAction::kNone);
  options.Dnload(2, Pattern(16));
  EXPECT_EQ(options.GetStatus().state, DfuState::dfuDNBUSY);
  EXPECT_EQ(options.dev.TakeBusAction(), BusAction::kReset);
  EXPECT_EQ(options.dev.Read(0x1FFFC000, 16), Pattern(16));  // overwritten, not programmed
  // PowerCycle brings the device back on the bus in dfuIDLE.
  options.dev.PowerCycle();
  EXPECT_EQ(options.dev.State(), DfuState::dfuIDLE);
  EXPECT_FALSE(options.dev.Vanished());
}

// Read protection stops reads and erases with errVENDOR; Read Unprotect
// lifts it by erasing the flash, and the part resets after its first answer.
TEST(SimModel, ReadUnprotectErasesAndResetsAProtectedPart) {
  DeviceConfig config;
  config.read_protected = true;
  Host h(config);
  h.dev.Fill(0x08000000, 0x100000, 0x00);
  h.Command(0x21, 0x08000000);
  h.Abort();
  // Under read protection an upload stalls with errVENDOR, and a mass erase is refused with
  // errVENDOR without being counted.
  EXPECT_EQ(h.Upload(2, 16).kind, ControlReply::Kind::kStall);
  EXPECT_EQ(h.dev.Status(), DfuStatus::errVENDOR);
  h.ClrStatus();
  Status mass = h.Command(0x41);
  EXPECT_EQ(mass.status, DfuStatus::errVENDOR);
  EXPECT_EQ(h.dev.GetCounters().mass_erases, 0u);
  h.ClrStatus();

  // 0x92 is the Read Unprotect code, one of those listed by the block 0 upload in the command
  // test.
  ASSERT_EQ(h.Dnload(0, {0x92}).kind, ControlReply::Kind::kOk);
  Status s = h.GetStatus();
  EXPECT_EQ(s.state, DfuState::dfuDNBUSY);
  EXPECT_EQ(s.status, DfuStatus::OK);
  EXPECT_EQ(h.dev.TakeBusAction(), BusAction::kReset);
  // After the reset the next request finds the device gone, and the flash has already been erased
  // to 0xFF.
  EXPECT_EQ(h.Send(0xA1, 3, 0, {}, 6).kind, ControlReply::Kind::kVanish);
  EXPECT_EQ(h.dev.Read(0x08000000, 0x100000), Bytes(0x100000, 0xFF));
  EXPECT_EQ(h.dev.GetCounters().read_unprotects, 1u);

  // After the power cycle, protection is lifted: flash reads as erased and a mass erase succeeds
  // and is counted.
  h.dev.PowerCycle();
  h.Command(0x21, 0x08000000);
  h.Abort();
  EXPECT_EQ(h.Upload(2, 16).data, Bytes(16, 0xFF));
  h.Abort();
  EXPECT_EQ(h.Command(0x41).status, DfuStatus::OK);
  EXPECT_EQ(h.dev.GetCounters().mass_erases, 1u);
}

TEST(SimModel, CountersCountRequestsByKind) {
  Host h;
  h.Command(0x21, 0x08000000);  // DNLOAD + 2 GETSTATUS
  h.Abort();
  h.Upload(2, 2048);
  // Request type 0x80 with request 6 and wValue 0x0100 is the standard GET_DESCRIPTOR for the
  // device descriptor, counted as kStandard.
  h.Send(0x80, 6, 0x0100, {}, 18);  // GET_DESCRIPTOR (device)
  Counters c = h.dev.GetCounters();
  EXPECT_EQ(c.Of(Request::kDnload), 1u);
  EXPECT_EQ(c.Of(Request::kGetStatus), 2u);
  EXPECT_EQ(c.Of(Request::kAbort), 1u);
  EXPECT_EQ(c.Of(Request::kUpload), 1u);
  EXPECT_EQ(c.Of(Request::kStandard), 1u);
  // 1 DNLOAD + 2 GETSTATUS + 1 ABORT + 1 UPLOAD + 1 standard request = 6, and the single upload is
  // the only block read.
  EXPECT_EQ(c.total_requests, 6u);
  EXPECT_EQ(c.blocks_read, 1u);
  h.dev.ResetCounters();
  EXPECT_EQ(h.dev.GetCounters().total_requests, 0u);
}

}  // namespace
}  // namespace oskadi::sim
