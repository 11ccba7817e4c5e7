// The simulated device under the real libusb, in process: enumeration,
// control transfers, slow replies, hotplug and the bus-level faults.
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

#include "sim/fixture.h"

namespace oskadi::sim {
namespace {

// Drives simulated DFU devices from TestBed through the real libusb in the same process and checks
// what a host program would see: descriptors and strings, memory written and read by class control
// requests, status polls held while the device is busy, stalls, unplugs, denied opens and hotplug
// events. Each test plugs devices into the TestBed singleton, opens one through the SimBus
// fixture, then compares libusb results with the SimDevice's own memory, state and counters. SetUp
// creates a fresh libusb context per test, and TearDown closes the handle, unplugs every device
// and exits that context. kOut and kIn are the class, interface-recipient request types for
// host-to-device and device-to-host transfers.
constexpr std::uint8_t kOut = 0x21, kIn = 0xA1;
constexpr unsigned kTimeout = 5000;

class SimBus : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(libusb_init(&ctx_), 0); }
  // The handle is closed before the devices go and before libusb_exit, because it belongs to ctx_
  // and must not outlive it.
  void TearDown() override {
    if (handle_) libusb_close(handle_);
    TestBed::Get().UnplugAll();
    libusb_exit(ctx_);
  }

  // The libusb device at the simulated device's bus address, or null.
  libusb_device* Find(const SimDevice& sim) {
    libusb_device** list = nullptr;
    // A negative error count skips the loop, so a failed listing yields null.
    ssize_t n = libusb_get_device_list(ctx_, &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < n; ++i)
      if (libusb_get_bus_number(list[i]) == sim.Bus() && libusb_get_device_address(list[i]) == sim.DevNum())
        found = libusb_ref_device(list[i]);
    libusb_free_device_list(list, 1);
    return found;
  }

  void Open(const SimDevice& sim) {
    libusb_device* dev = Find(sim);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(libusb_open(dev, &handle_), 0);
    // The open handle holds its own reference, so the one taken by Find can be dropped here.
    libusb_unref_device(dev);
    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  }

  // Returns the byte count accepted or a negative libusb error; wValue carries the block number.
  int Dnload(std::uint16_t block, std::vector<std::uint8_t> data) {
    return libusb_control_transfer(handle_, kOut, 1, block, 0, data.data(), std::uint16_t(data.size()), kTimeout);
  }
  // The six bytes come back even when the transfer fails, so callers that pass rc must check it
  // before trusting them.
  std::vector<std::uint8_t> GetStatus(int* rc = nullptr) {
    std::vector<std::uint8_t> s(6);
    int r = libusb_control_transfer(handle_, kIn, 3, 0, 0, s.data(), 6, kTimeout);
    if (rc) *rc = r;
    return s;
  }

  libusb_context* ctx_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
};

TEST_F(SimBus, EnumeratesWithDescriptorsAndStrings) {
  DeviceConfig config;
  config.serial = "SIM0001";
  config.transfer_size = 1024;
  SimDevice& sim = TestBed::Get().Plug(config);
  libusb_device* dev = Find(sim);
  ASSERT_NE(dev, nullptr);
  libusb_device_descriptor dd{};
  ASSERT_EQ(libusb_get_device_descriptor(dev, &dd), 0);
  EXPECT_EQ(dd.idVendor, 0x0483);
  EXPECT_EQ(dd.idProduct, 0xDF11);
  EXPECT_EQ(dd.bcdDevice, 0x2200);
  std::uint8_t ports[8];
  ASSERT_EQ(libusb_get_port_numbers(dev, ports, 8), 1);
  EXPECT_EQ(ports[0], sim.Port());

  libusb_config_descriptor* cd = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(dev, &cd), 0);
  ASSERT_EQ(cd->bNumInterfaces, 1);
  const libusb_interface& intf = cd->interface[0];
  ASSERT_EQ(intf.num_altsetting, 3);
  std::vector<std::uint8_t> functional;
  for (int a = 0; a < intf.num_altsetting; ++a) {
    EXPECT_EQ(intf.altsetting[a].bInterfaceClass, 0xFE);
    EXPECT_EQ(intf.altsetting[a].bInterfaceSubClass, 0x01);
    EXPECT_EQ(intf.altsetting[a].bInterfaceProtocol, 0x02);
    if (intf.altsetting[a].extra_length)
      functional.assign(intf.altsetting[a].extra, intf.altsetting[a].extra + intf.altsetting[a].extra_length);
  }
  EXPECT_EQ(functional, (std::vector<std::uint8_t>{9, 0x21, 0x0B, 0xFF, 0, 0x00, 0x04, 0x1A, 0x01}));

  libusb_device_handle* h = nullptr;
  ASSERT_EQ(libusb_open(dev, &h), 0);
  unsigned char text[256];
  ASSERT_GT(libusb_get_string_descriptor_ascii(h, dd.iProduct, text, sizeof text), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "STM32  BOOTLOADER");
  ASSERT_GT(libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, text, sizeof text), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "SIM0001");
  ASSERT_GT(libusb_get_string_descriptor_ascii(h, intf.altsetting[1].iInterface, text, sizeof text), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "@Option Bytes  /0x1FFFC000/01*016 e");
  libusb_close(h);
  libusb_free_config_descriptor(cd);
  libusb_unref_device(dev);
}

TEST_F(SimBus, WritesAndReadsMemoryThroughControlTransfers) {
  SimDevice& sim = TestBed::Get().Plug();
  Open(sim);
  ASSERT_EQ(libusb_set_interface_alt_setting(handle_, 0, 0), 0);
  // The bytes after the command are the address, least significant first: 0x00, 0x40, 0x00, 0x08
  // give 0x08004000.
  ASSERT_EQ(Dnload(0, {0x21, 0x00, 0x40, 0x00, 0x08}), 5);  // pointer 0x08004000
  // Byte 4 of the status reply is the state, and byte 0 is the status.
  EXPECT_EQ(GetStatus()[4], 4);                               // dfuDNBUSY
  EXPECT_EQ(GetStatus()[4], 5);                               // dfuDNLOAD-IDLE
  std::vector<std::uint8_t> data(2048);
  std::iota(data.begin(), data.end(), 0);
  ASSERT_EQ(Dnload(2, data), 2048);
  // The first poll after a block only moves the device on; the second one reports the final
  // status.
  GetStatus();
  EXPECT_EQ(GetStatus()[0], 0);
  EXPECT_EQ(sim.Read(0x08004000, 2048), data);
  EXPECT_EQ(sim.AddressPointer(), 0x08004000u);

  ASSERT_EQ(libusb_control_transfer(handle_, kOut, 6, 0, 0, nullptr, 0, kTimeout), 0);  // ABORT
  sim.Fill(0x08004800, 16, 0x5A);
  std::vector<std::uint8_t> back(2048);
  // Block 3 reads from pointer + (3 - 2) * 2048 = 0x08004800, which is the address filled just
  // above, so its first 16 bytes must be 0x5A.
  ASSERT_EQ(libusb_control_transfer(handle_, kIn, 2, 3, 0, back.data(), 2048, kTimeout), 2048);
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + 16), std::vector<std::uint8_t>(16, 0x5A));
  Counters c = sim.GetCounters();
  // Two DNLOADs (the address command and the data block), but only the data block counts as
  // written.
  EXPECT_EQ(c.Of(Request::kDnload), 2u);
  EXPECT_EQ(c.Of(Request::kUpload), 1u);
  EXPECT_EQ(c.blocks_written, 1u);
}

TEST_F(SimBus, StallReachesTheHostAsPipeError) {
  SimDevice& sim = TestBed::Get().Plug();
  Open(sim);
  sim.SetFaults({.stall = Faults::Stall{Request::kGetStatus, 2}});
  int rc = 0;
  GetStatus(&rc);
  // The first GETSTATUS still returns all 6 bytes; the stall hits the second one.
  EXPECT_EQ(rc, 6);
  GetStatus(&rc);
  EXPECT_EQ(rc, LIBUSB_ERROR_PIPE);
  EXPECT_EQ(sim.State(), DfuState::dfuERROR);
  EXPECT_EQ(sim.Status(), DfuStatus::errSTALLEDPKT);
}

// A GETSTATUS sent during the device's work is held until the work is done,
// so it already reports the outcome.
TEST_F(SimBus, EarlyPollIsAnsweredWhenTheWorkIsDone) {
  DeviceConfig config;
  config.timing = Timing::Realistic(0.05);  // a 128 KiB erase: 100 ms
  SimDevice& sim = TestBed::Get().Plug(config);
  sim.Fill(0x08020000, 64, 0x00);
  Open(sim);
  // Erase command at 0x08020000. The filled zeros must read back as 0xFF once it is done.
  ASSERT_EQ(Dnload(0, {0x41, 0x00, 0x00, 0x02, 0x08}), 5);
  std::vector<std::uint8_t> first = GetStatus();
  EXPECT_EQ(first[4], 4);
  // Bytes 1 to 3 hold the poll timeout, least significant first, and here it must match the 100 ms
  // set by the timing.
  EXPECT_EQ(first[1] | first[2] << 8 | first[3] << 16, 100);
  std::vector<std::uint8_t> second = GetStatus();  // sent at once, not after 100 ms
  EXPECT_EQ(second[4], 5);
  EXPECT_EQ(second[0], 0);
  EXPECT_EQ(sim.Read(0x08020000, 64), std::vector<std::uint8_t>(64, 0xFF));
  EXPECT_EQ(sim.GetCounters().poll_timeout_ms_sum, 100u);
}

TEST_F(SimBus, ConcurrentDevicesDoNotWaitForEachOther) {
  DeviceConfig slow;
  slow.timing = Timing::Realistic(1.0);
  slow.serial = "SLOW";
  SimDevice& busy = TestBed::Get().Plug(slow);
  SimDevice& fast = TestBed::Get().Plug();
  Open(busy);
  // Start a mass erase (16 s) on one device, then talk to the other one.
  ASSERT_EQ(Dnload(0, {0x41}), 1);
  EXPECT_EQ(GetStatus()[4], 4);
  libusb_device* dev = Find(fast);
  ASSERT_NE(dev, nullptr);
  libusb_device_handle* h = nullptr;
  ASSERT_EQ(libusb_open(dev, &h), 0);
  libusb_unref_device(dev);
  std::uint8_t state = 0xFF;
  // A one-byte IN request to the idle device must return at once, even though the other device has
  // work pending.
  EXPECT_EQ(libusb_control_transfer(h, kIn, 5, 0, 0, &state, 1, kTimeout), 1);
  EXPECT_EQ(state, 2);
  libusb_close(h);
  // The busy device is unplugged; its held request ends instead of hanging.
  std::thread unplug([&] { TestBed::Get().Unplug(busy); });
  int rc = 0;
  GetStatus(&rc);
  unplug.join();
  EXPECT_EQ(rc, LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(SimBus, UnplugMidTransferEndsInNoDevice) {
  SimDevice& sim = TestBed::Get().Plug();
  Open(sim);
  sim.SetFaults({.unplug_at_block = 2});
  ASSERT_EQ(Dnload(0, {0x21, 0, 0, 0, 8}), 5);
  GetStatus();
  GetStatus();
  std::vector<std::uint8_t> block(2048, 0x11);
  // Block 2 is still accepted, and its status polls are answered; the next DNLOAD is the first to
  // fail.
  EXPECT_EQ(Dnload(2, block), 2048);
  GetStatus();
  GetStatus();
  EXPECT_EQ(Dnload(3, block), LIBUSB_ERROR_NO_DEVICE);
  int rc = 0;
  GetStatus(&rc);
  EXPECT_EQ(rc, LIBUSB_ERROR_NO_DEVICE);
  // The removal itself reaches the bus on the bed's own thread, just after.
  for (int i = 0; i < 2000 && sim.Plugged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(sim.Plugged());
}

TEST_F(SimBus, DeniedOpenIsAccessError) {
  SimDevice& sim = TestBed::Get().Plug();
  // The device still enumerates and Find locates it; only the open is refused.
  sim.SetFaults({.deny_open = true});
  libusb_device* dev = Find(sim);
  ASSERT_NE(dev, nullptr);
  libusb_device_handle* h = nullptr;
  EXPECT_EQ(libusb_open(dev, &h), LIBUSB_ERROR_ACCESS);
  sim.ClearFaults();
  // The same libusb_device opens once the faults are cleared, with no new enumeration.
  EXPECT_EQ(libusb_open(dev, &h), 0);
  libusb_close(h);
  libusb_unref_device(dev);
}

// Shared between the libusb event thread, which appends through OnHotplug, and the test thread,
// which waits on cv for a count of events.
struct HotplugLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, int>> events;  // (event, device address)
};

// Runs on the event thread, so it appends under the mutex. Returning 0 keeps the callback
// registered for later events.
int OnHotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* data) {
  auto* log = static_cast<HotplugLog*>(data);
  std::lock_guard lock(log->mu);
  log->events.emplace_back(int(event), libusb_get_device_address(dev));
  log->cv.notify_all();
  return 0;
}

TEST_F(SimBus, HotplugReportsArrivalAndRemoval) {
  ASSERT_TRUE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG));
  HotplugLog log;
  libusb_hotplug_callback_handle cb;
  // Matches only the vendor and product IDs the simulated device enumerates with, on any device
  // class.
  ASSERT_EQ(libusb_hotplug_register_callback(
                ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS,
                0x0483, 0xDF11, LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug, &log, &cb),
            0);
  std::atomic<bool> stop{false};
  std::thread events([&] {
    while (!stop) {
      timeval tv{0, 100000};
      // The 100 ms timeout lets the loop see stop within about that long, even when no events
      // arrive.
      libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    }
  });
  // Returns false if fewer than n events have arrived after 10 seconds, so a missing event fails
  // the test instead of hanging.
  auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(log.mu);
    return log.cv.wait_for(lock, std::chrono::seconds(10), [&] { return log.events.size() >= n; });
  };
  SimDevice& sim = TestBed::Get().Plug();
  ASSERT_TRUE(wait_for(1));
  TestBed::Get().Unplug(sim);
  ASSERT_TRUE(wait_for(2));
  SimDevice& again = TestBed::Get().Replug(sim);
  ASSERT_TRUE(wait_for(3));
  stop = true;
  events.join();
  // Deregistered only after the event thread has been joined, so no callback can be running while
  // it is removed.
  libusb_hotplug_deregister_callback(ctx_, cb);
  std::vector<std::pair<int, int>> expected = {{LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, sim.DevNum()},
                                               {LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, sim.DevNum()},
                                               {LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, again.DevNum()}};
  EXPECT_EQ(log.events, expected);
  // The replugged device is given a new address, which is why the log tells the two arrivals
  // apart.
  EXPECT_NE(again.DevNum(), sim.DevNum());
  // Back at the same port, as a device that resets comes back.
  EXPECT_EQ(again.PortPath(), sim.PortPath());
}

}  // namespace
}  // namespace oskadi::sim
