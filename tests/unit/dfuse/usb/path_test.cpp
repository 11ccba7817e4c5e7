/*
 * Checks three things: the text form of a USB device path ('usb:', the bus, a dash, dot-joined
 * port numbers, then vendor and product ids in hex); finding the DFU functional descriptor in a
 * block of descriptor bytes; and the transfer size chosen from that descriptor and the packet
 * size.
 */
#include <gtest/gtest.h>

#include "dfuse/usb/device.h"

using namespace oskadi::dfuse;
using namespace oskadi::dfuse::usb;

namespace {

TEST(DevicePath, RoundTripsAndRefusesMalformedPaths) {
  const DevicePath p{1, {1, 2}, 0x0483, 0xDF11};
  // Ids print as four upper-case hex digits, and parsing also accepts lower case. The longest path
  // accepted has seven ports and bus 255. Eight ports, bus 256, a five-digit id, a missing or
  // empty part, a trailing colon and an upper-case prefix are all refused.
  EXPECT_EQ(FormatDevicePath(p), "usb:1-1.2:0483:DF11");
  EXPECT_EQ(ParseDevicePath("usb:1-1.2:0483:DF11"), p);
  EXPECT_EQ(ParseDevicePath("usb:1-1.2:0483:df11"), p);
  EXPECT_EQ(ParseDevicePath("usb:255-7.6.5.4.3.2.1:FFFF:0000"),
            (DevicePath{255, {7, 6, 5, 4, 3, 2, 1}, 0xFFFF, 0}));
  for (const char* bad : {"", "usb:", "usb:1:0483:DF11", "usb:1-:0483:DF11", "usb:1-1.:0483:DF11",
                          "usb:256-1:0483:DF11", "usb:1-1:10483:DF11", "usb:1-1:0483", "usb:1-1:0483:DF11:",
                          "usb:1-1.2.3.4.5.6.7.8:0483:DF11", "USB:1-1:0483:DF11", "\\\\?\\usb#vid_0483"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDevicePath(bad).has_value());
  }
}

TEST(FunctionalDescriptor, IsFoundByWalkingBLengthAndBoundsChecked) {
  const std::vector<BYTE> nine = {9, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01};
  std::vector<BYTE> afterOther = {4, 0x24, 0, 0};
  afterOther.insert(afterOther.end(), nine.begin(), nine.end());
  const std::vector<BYTE> seven = {7, 0x21, 0x03, 0x10, 0x00, 0x00, 0x04};
  // The search steps over the leading 4-byte descriptor by its length byte to reach the functional
  // one. A 7-byte descriptor is still accepted, with bcdDFUVersion read as 0.
  auto d = FindFunctionalDescriptor(afterOther.data(), afterOther.size());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bmAttributes, 0x0B);
  EXPECT_EQ(d->wDetachTimeOut, 255);
  EXPECT_EQ(d->wTransferSize, 2048);
  EXPECT_EQ(d->bcdDFUVersion, 0x011A);
  d = FindFunctionalDescriptor(seven.data(), seven.size());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->wTransferSize, 1024);
  EXPECT_EQ(d->bcdDFUVersion, 0);

  const std::vector<std::vector<BYTE>> broken = {
      {9, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A},  // bLength past the end
      {0, 0x21, 0, 0, 0, 0, 0, 0, 0},                  // zero length would loop forever
      {6, 0x21, 0, 0, 0, 0},                           // too short to hold wTransferSize
      {},
  };
  for (const auto& b : broken) EXPECT_FALSE(FindFunctionalDescriptor(b.data(), b.size()));
}

TEST(TransferSize, FollowsTheDescriptorWithinSafeBounds) {
  const struct {
    WORD descriptor;
    BYTE packet;
    WORD used;
  } cases[] = {{2048, 64, 2048}, {1024, 64, 1024}, {0, 64, 1024}, {0xFFFF, 64, 1024},
               {8192, 64, 4096}, {16, 64, 64},     {33, 8, 33}};
  // Per these cases, 0 and 0xFFFF fall back to 1024, 8192 is cut to 4096, and 16 is raised to the
  // packet size 64. 33 with a packet size of 8 is kept as it is.
  for (const auto& c : cases) EXPECT_EQ(ClampTransferSize(c.descriptor, c.packet), c.used) << c.descriptor;
}

}  // namespace
