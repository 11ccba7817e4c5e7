#pragma once
// Simulated DfuSe devices on a umockdev test bed, for tests that run the real
// libusb code in the same process and look at or change the device meanwhile.
//
// A test binary built with oskadi_sim_gtest() runs under the umockdev preload
// and has the test bed up before any test starts, so libusb (initialised by
// the test) sees the devices plugged here. Plug and unplug send the hotplug
// events a real bus would. This header pulls in no umockdev or GLib header.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/dfu_device.h"

namespace oskadi::sim {

class TestBed;

class SimDevice {
 public:
  // Where the device sits on the bus, as libusb reports it.
  int Bus() const { return bus_; }
  int DevNum() const { return devnum_; }
  int Port() const { return port_; }             // libusb_get_port_numbers() gives {Port()}
  std::string PortPath() const;                  // "1-3"
  std::string NodePath() const;                  // "/dev/bus/usb/001/007"
  bool Plugged() const;
  // Opens the device node and claims the DFU interface, as another program
  // using the device does; closing the returned descriptor lets go. Throws
  // std::runtime_error when that cannot be done.
  int ClaimAsAnotherProgram() const;

  // Memory, at absolute addresses of any alternate setting, rights ignored.
  std::vector<std::uint8_t> Read(std::uint32_t address, std::size_t length) const {
    return model_->Read(address, length);
  }
  void Write(std::uint32_t address, std::span<const std::uint8_t> bytes) { model_->Write(address, bytes); }
  void Fill(std::uint32_t address, std::size_t length, std::uint8_t value) {
    model_->Fill(address, length, value);
  }

  // Faults take effect for the following requests; their counts start now.
  void SetFaults(const Faults& faults);
  void ClearFaults() { SetFaults({}); }

  Counters GetCounters() const { return model_->GetCounters(); }
  void ResetCounters() { model_->ResetCounters(); }

  DfuState State() const { return model_->State(); }
  DfuStatus Status() const { return model_->Status(); }
  std::uint32_t AddressPointer() const { return model_->AddressPointer(); }

  DfuDevice& Model() { return *model_; }
  const DfuDevice& Model() const { return *model_; }

 private:
  friend class TestBed;
  SimDevice(TestBed* bed, std::shared_ptr<DfuDevice> model, int bus, int devnum, int port)
      : bed_(bed), model_(std::move(model)), bus_(bus), devnum_(devnum), port_(port) {}

  TestBed* bed_;
  std::shared_ptr<DfuDevice> model_;
  int bus_;
  int devnum_;
  int port_;
};

class TestBed {
 public:
  // The process-wide test bed; created on first use, which must come before
  // libusb is initialised. Needs the umockdev preload (see EnsurePreloaded).
  static TestBed& Get();

  // Adds a device and sends the hotplug "add" event. The returned device
  // stays valid (as an object) for the life of the process.
  SimDevice& Plug(DeviceConfig config = {});
  // Plugs a model made (and its memory filled) beforehand.
  SimDevice& Plug(std::shared_ptr<DfuDevice> model);
  // Plugs the same device (same memory, same serial) in again on a new
  // device number at the same port, as a re-enumeration after a reset does.
  SimDevice& Replug(SimDevice& device);
  // Sends "remove"; transfers in flight and later ones fail with ENODEV.
  void Unplug(SimDevice& device);
  void UnplugAll();
  std::vector<SimDevice*> Devices();  // those plugged now

  std::string RootDir() const;

  ~TestBed();
  TestBed(const TestBed&) = delete;
  TestBed& operator=(const TestBed&) = delete;

 private:
  friend class SimDevice;
  TestBed();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Re-executes the current program under the umockdev preload (with the
// sanitizer options that need) unless it already runs under it. Returns only
// when preloaded. argv must be main()'s.
void EnsurePreloaded(char** argv);

// The environment a child command needs to see the test bed of this process:
// "NAME=value" entries to add to the current environment.
std::vector<std::string> PreloadEnvironment();

}  // namespace oskadi::sim
