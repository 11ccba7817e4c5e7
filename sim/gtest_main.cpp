// main() for test binaries that use simulated devices: restart under the
// umockdev preload, bring the test bed up before any test initialises
// libusb, then run the tests.
#include <gtest/gtest.h>

#include "sim/fixture.h"

int main(int argc, char** argv) {
  oskadi::sim::EnsurePreloaded(argv);
  oskadi::sim::TestBed::Get();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
