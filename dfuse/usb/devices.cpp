#include "dfuse/usb/devices.h"

#include <libusb.h>

#include <cstring>
#include <system_error>

#include "dfuse/result_codes.h"
#include "dfuse/usb/layout.h"

namespace oskadi::dfuse {
namespace {

thread_local std::string t_last_error;

std::optional<std::string> Link(const char* s) {
  if (!s) return std::nullopt;
  const std::size_t n = strnlen(s, MAX_PATH);
  if (n == MAX_PATH) return std::nullopt;  // not terminated where it must be
  return std::string(s, n);
}

}  // namespace

TDfuseDevices::TDfuseDevices(ImageLookup lookup) : TDfuseDevices(std::move(lookup), Options{}) {}

TDfuseDevices::TDfuseDevices(ImageLookup lookup, Options options)
    : lookup_(std::move(lookup)), options_(options), usb_(usb::UsbContext::Create(&usb_error_)) {}

TDfuseDevices::~TDfuseDevices() {
  std::map<HANDLE, std::shared_ptr<usb::Operation>> ops;
  {
    std::lock_guard lock(mutex_);
    ops.swap(operations_);
  }
  for (auto& [id, op] : ops) op->RequestStop();
  for (auto& [id, op] : ops)
    if (op->thread.joinable()) op->thread.join();
}

std::string TDfuseDevices::LastErrorText() const { return t_last_error; }

DWORD TDfuseDevices::SetError(DWORD code, std::string text) const {
  t_last_error = code == STDFU_NOERROR ? std::string() : std::move(text);
  return code;
}

std::shared_ptr<TDfuseDevices::OpenedDevice> TDfuseDevices::Device(HANDLE* ph) const {
  if (!ph) return nullptr;
  std::lock_guard lock(mutex_);
  const auto it = devices_.find(*ph);
  return it == devices_.end() ? nullptr : it->second;
}

DWORD TDfuseDevices::STDFU_Open(const char* szDevicePath, HANDLE* phDevice) {
  if (!phDevice) return SetError(STDFU_BADPARAMETER, "no handle to fill");
  *phDevice = kNoHandle;
  const auto link = Link(szDevicePath);
  const auto path = link ? usb::ParseDevicePath(*link) : std::nullopt;
  if (!path) return SetError(STDFU_BADPARAMETER, "not a device path: " + link.value_or("(none)"));
  if (!usb_) return SetError(STDFU_OPENDRIVERERROR, usb_error_);

  libusb_device* dev = usb::FindDevice(usb_->get(), *path);
  if (!dev) return SetError(STDFU_OPENDRIVERERROR, "device " + *link + " is not present");
  libusb_device_handle* h = nullptr;
  const int rc = libusb_open(dev, &h);
  if (rc < 0) {
    libusb_unref_device(dev);
    return SetError(STDFU_OPENDRIVERERROR, "libusb_open: " + usb::UsbErrorText(rc));
  }

  auto d = std::make_shared<OpenedDevice>();
  std::string why;
  // Read over the wire, not from the cache, so a device that cannot answer shows here.
  BYTE raw[18] = {};
  const int n = libusb_get_descriptor(h, LIBUSB_DT_DEVICE, 0, raw, sizeof raw);
  if (n == static_cast<int>(sizeof raw) && raw[0] >= 18 && raw[1] == LIBUSB_DT_DEVICE) {
    auto w = [&](int i) { return static_cast<WORD>(raw[i] | raw[i + 1] << 8); };
    d->descriptor = {raw[0], raw[1], w(2), raw[4], raw[5], raw[6], raw[7], w(8), w(10), w(12), raw[14], raw[15], raw[16], raw[17]};
    d->descriptorResult = STDFU_NOERROR;
  } else {
    d->descriptorResult = STDFU_ERRORDESCRIPTORBUILDING;
    why = "device descriptor: " + (n < 0 ? usb::UsbErrorText(n) : "malformed (" + std::to_string(n) + " bytes)");
  }
  usb::DfuInterfaceInfo info;
  bool found = false;
  const int frc = usb::FindDfuInterface(dev, usb::kProtocolDfuMode, info, found);
  if (frc == 0 && found && info.functional) {
    d->dfuResult = STDFU_NOERROR;
    d->interfaceNumber = info.interfaceNumber;
    d->alternates = static_cast<DWORD>(info.alternates.size());
    d->functional = *info.functional;
  } else {
    d->dfuResult = STDFU_DESCRIPTORNOTFOUND;
  }
  libusb_close(h);
  libusb_unref_device(dev);

  std::lock_guard lock(mutex_);
  *phDevice = next_device_++;
  devices_.emplace(*phDevice, std::move(d));
  return SetError(STDFU_NOERROR, why);
}

DWORD TDfuseDevices::STDFU_Close(HANDLE* phDevice) {
  if (!phDevice) return SetError(STDFU_BADPARAMETER, "no handle");
  std::lock_guard lock(mutex_);
  if (devices_.erase(*phDevice) == 0) return SetError(STDFU_BADPARAMETER, "unknown device handle");
  *phDevice = kNoHandle;
  return SetError(STDFU_NOERROR, {});
}

DWORD TDfuseDevices::STDFU_GetDeviceDescriptor(HANDLE* phDevice, USB_DEVICE_DESCRIPTOR* pDesc) {
  const auto d = Device(phDevice);
  if (!d || !pDesc) return SetError(STDFU_BADPARAMETER, "unknown device handle or no record");
  if (d->descriptorResult != STDFU_NOERROR) return SetError(d->descriptorResult, "the device descriptor could not be read");
  *pDesc = d->descriptor;
  return SetError(STDFU_NOERROR, {});
}

DWORD TDfuseDevices::STDFU_GetDFUDescriptor(HANDLE* phDevice, DWORD* pDFUInterfaceNum, DWORD* pNBOfAlternates,
                                            DFU_FUNCTIONAL_DESCRIPTOR* pDesc) {
  const auto d = Device(phDevice);
  if (!d || !pDFUInterfaceNum || !pNBOfAlternates || !pDesc)
    return SetError(STDFU_BADPARAMETER, "unknown device handle or no record");
  if (d->dfuResult != STDFU_NOERROR) return SetError(d->dfuResult, "no DFU-mode interface with a functional descriptor");
  *pDFUInterfaceNum = d->interfaceNumber;
  *pNBOfAlternates = d->alternates;
  *pDesc = d->functional;
  return SetError(STDFU_NOERROR, {});
}

DWORD TDfuseDevices::STDFUPRT_CreateMappingFromDevice(const char* szDevLink, PMAPPING* ppMapping,
                                                      DWORD* pNbAlternates) {
  if (!ppMapping || !pNbAlternates) return SetError(STDFUPRT_BADPARAMETER, "no output");
  const auto link = Link(szDevLink);
  const auto path = link ? usb::ParseDevicePath(*link) : std::nullopt;
  if (!path) return SetError(STDFUPRT_BADPARAMETER, "not a device path: " + link.value_or("(none)"));
  if (!usb_) return SetError(STDFU_OPENDRIVERERROR, usb_error_);

  libusb_device* dev = usb::FindDevice(usb_->get(), *path);
  if (!dev) return SetError(STDFU_OPENDRIVERERROR, "device " + *link + " is not present");
  usb::DfuInterfaceInfo info;
  bool found = false;
  int rc = usb::FindDfuInterface(dev, usb::kProtocolDfuMode, info, found);
  if (rc < 0 || !found) {
    libusb_unref_device(dev);
    return SetError(STDFU_DESCRIPTORNOTFOUND, rc < 0 ? usb::UsbErrorText(rc) : "no DFU-mode interface");
  }
  // No claim: reading strings works beside an operation that holds the interface.
  libusb_device_handle* h = nullptr;
  rc = libusb_open(dev, &h);
  libusb_unref_device(dev);
  if (rc < 0) return SetError(STDFU_OPENDRIVERERROR, "libusb_open: " + usb::UsbErrorText(rc));

  MappingStore store;
  std::string notes;
  for (const auto& [alt, iInterface] : info.alternates) {
    std::string text;
    rc = usb::ReadAsciiString(h, iInterface, text);
    if (rc < 0) {
      libusb_close(h);
      return SetError(STDFU_STRINGDESCRIPTORERROR,
                      "layout string of alternate " + std::to_string(alt) + ": " + usb::UsbErrorText(rc));
    }
    const auto parsed = usb::ParseMemoryLayout(text);
    if (!parsed.Ok()) notes += "alternate " + std::to_string(alt) + ": " + parsed.error + "; ";
    TMapping m;
    m.nAlternate = alt;
    std::strncpy(m.Name, parsed.layout.name.c_str(), MAX_PATH - 1);
    std::vector<TMappingsector> sectors;
    sectors.reserve(parsed.layout.sectors.size());
    for (const auto& s : parsed.layout.sectors)
      sectors.push_back(ToMappingSector(s, static_cast<DWORD>(sectors.size())));
    m.NbSectors = static_cast<DWORD>(sectors.size());
    store.mappings.push_back(m);
    store.sectors.push_back(std::move(sectors));
  }
  libusb_close(h);
  for (std::size_t i = 0; i < store.mappings.size(); ++i)
    store.mappings[i].pSectors = store.sectors[i].empty() ? nullptr : store.sectors[i].data();

  std::lock_guard lock(mutex_);
  auto& slot = mappings_[usb::FormatDevicePath(*path)];
  slot = std::move(store);  // vectors move their buffers: the pointers above stay good
  *ppMapping = slot.mappings.empty() ? nullptr : slot.mappings.data();
  *pNbAlternates = static_cast<DWORD>(slot.mappings.size());
  return SetError(STDFU_NOERROR, notes);
}

void TDfuseDevices::ReapFinished() {
  // Finished threads are joined here; their records stay, since a completed
  // operation's status may be asked again.
  std::lock_guard lock(mutex_);
  for (auto& [id, op] : operations_)
    if (op->Finished() && op->thread.joinable()) op->thread.join();
}

DWORD TDfuseDevices::STDFUPRT_LaunchOperation(PDFUThreadContext pContext, DWORD* pOperationCode) {
  if (!pContext || !pOperationCode) return SetError(STDFUPRT_BADPARAMETER, "no context or code");
  ReapFinished();
  const DFUThreadContext context = *pContext;
  if (context.Operation > OPERATION_UPGRADE) return SetError(STDFUPRT_BADPARAMETER, "unknown operation");
  const auto link = Link(context.szDevLink);
  const auto path = link ? usb::ParseDevicePath(*link) : std::nullopt;
  if (!path) return SetError(STDFUPRT_BADPARAMETER, "not a device path: " + link.value_or("(unterminated)"));
  std::shared_ptr<Image> image;
  if (context.Operation == OPERATION_UPLOAD || context.Operation == OPERATION_ERASE ||
      context.Operation == OPERATION_UPGRADE) {
    image = lookup_ ? lookup_(context.hImage) : nullptr;
    if (!image) return SetError(STDFUPRT_BADPARAMETER, "unknown image handle");
  }
  if (!usb_) return SetError(STDFUPRT_UNEXPECTEDERROR, usb_error_);

  const std::string key = usb::FormatDevicePath(*path);
  std::lock_guard lock(mutex_);
  for (const auto& [id, op] : operations_)
    if (op->deviceKey == key && !op->Finished()) return SetError(STDFUPRT_DFUALREADYRUNNING, key + " is busy");
  auto op = std::make_shared<usb::Operation>(usb_, context, std::move(image),
                                             usb::OperationOptions{options_.limits, options_.clock});
  op->deviceKey = key;
  try {
    op->thread = std::thread([op] { op->Run(); });
  } catch (const std::system_error& e) {
    return SetError(STDFUPRT_UNABLETOLAUNCHDFUTHREAD, e.what());
  }
  const HANDLE id = next_operation_++;
  operations_.emplace(id, std::move(op));
  *pOperationCode = id;
  return SetError(STDFU_NOERROR, {});
}

DWORD TDfuseDevices::STDFUPRT_GetOperationStatus(DWORD OperationCode, PDFUThreadContext pContext) {
  if (!pContext) return SetError(STDFUPRT_BADPARAMETER, "no context");
  std::shared_ptr<usb::Operation> op;
  {
    std::lock_guard lock(mutex_);
    const auto it = operations_.find(OperationCode);
    if (it == operations_.end()) return SetError(STDFUPRT_BADPARAMETER, "unknown operation code");
    op = it->second;
  }
  DWORD failure = 0;
  *pContext = op->Snapshot(&failure);
  if (failure) return SetError(failure, op->ErrorText());
  return SetError(STDFU_NOERROR, {});
}

DWORD TDfuseDevices::STDFUPRT_StopOperation(DWORD OperationCode, PDFUThreadContext pLastContext) {
  std::shared_ptr<usb::Operation> op;
  {
    std::lock_guard lock(mutex_);
    const auto it = operations_.find(OperationCode);
    if (it == operations_.end()) return SetError(STDFUPRT_BADPARAMETER, "unknown operation code");
    op = std::move(it->second);
    operations_.erase(it);
  }
  op->RequestStop();
  if (op->thread.joinable()) op->thread.join();
  if (pLastContext) *pLastContext = op->Snapshot();
  return SetError(STDFU_NOERROR, {});
}

std::string TDfuseDevices::OperationErrorText(DWORD OperationCode) const {
  std::lock_guard lock(mutex_);
  const auto it = operations_.find(OperationCode);
  return it == operations_.end() ? std::string() : it->second->ErrorText();
}

}  // namespace oskadi::dfuse
