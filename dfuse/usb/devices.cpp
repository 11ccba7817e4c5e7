/*
 * Implements the device half of the DfuSe layer over one shared device registry. Device handles
 * map to registry records, so opening and closing them does no USB work. Mapping tables are built
 * from the records' decoded layouts and stored per device key. Operations run on their own threads
 * and sit in one table while running and a second once stopped, so a stopped one still blocks its
 * device until it has ended. Each call records its outcome per calling thread, for LastErrorText,
 * LastError and MapNotes to read back.
 */
#include "dfuse/usb/devices.h"

#include <cstring>
#include <iostream>
#include <system_error>

#include "dfuse/result_codes.h"
#include "dfuse/usb/error_kind.h"
#include "dfuse/usb/layout.h"
#include "dfuse/usb/quirks.h"
#include "platform/system.h"

namespace oskadi::dfuse {
namespace {

// One per calling thread, so a thread sees only the failure of its own last call; SetError resets
// it on every call, successes included.
thread_local TFailure t_last_error;
// Filled only by CreateMappingFromDevice and cleared by every SetError, so it describes the last
// mapping only while no other call has run on this thread.
thread_local std::vector<TMapNote> t_map_notes;

// Reads at most MAX_PATH characters, so text with no terminator in that span is refused rather
// than read further; a null pointer gives none.
std::optional<std::string> Link(const char* s) {
  if (!s) return std::nullopt;
  const std::size_t n = strnlen(s, MAX_PATH);
  if (n == MAX_PATH) return std::nullopt;  // not terminated where it must be
  return std::string(s, n);
}

// The path as the registry spells it ("df11" is "DF11"), or none when it is no device path.
std::optional<std::string> Key(const std::string& link) {
  // Parsing and then formatting makes every spelling of one device give the same key, so registry
  // lookups, the busy check and the mappings_ slot all agree.
  const auto path = usb::ParseDevicePath(link);
  return path ? std::optional(usb::FormatDevicePath(*path)) : std::nullopt;
}

}  // namespace

TDfuseDevices::TDfuseDevices(ImageLookup lookup) : TDfuseDevices(std::move(lookup), Options{}) {}

// usb_error_ is declared before registry_, so it already exists when Create writes the reason into
// it; a null registry_ makes every USB call report that text.
TDfuseDevices::TDfuseDevices(ImageLookup lookup, Options options)
    : lookup_(std::move(lookup)), options_(options), registry_(usb::DeviceRegistry::Create(&usb_error_)) {}

TDfuseDevices::~TDfuseDevices() {
  // The tables are swapped out under the lock and the threads are stopped and joined after it is
  // released. Stop is requested for every operation before any join, so all of them wind down at
  // once. Codes come from one counter, so merge loses none.
  std::map<HANDLE, std::shared_ptr<usb::Operation>> ops;
  {
    std::lock_guard lock(mutex_);
    ops.swap(operations_);
    ops.merge(stopping_);
  }
  for (auto& [id, op] : ops) op->RequestStop();
  for (auto& [id, op] : ops)
    if (op->thread.joinable()) op->thread.join();
}

std::string TDfuseDevices::LastErrorText() const { return t_last_error.message; }

TFailure TDfuseDevices::LastError() const { return t_last_error; }

std::vector<TMapNote> TDfuseDevices::MapNotes() const { return t_map_notes; }

// Only a failing code stores text and kind; a success leaves both empty.
DWORD TDfuseDevices::SetError(DWORD code, std::string text, TErrorKind kind) const {
  t_map_notes.clear();
  t_last_error = {};
  if (code != STDFU_NOERROR) {
    t_last_error.kind = kind;
    t_last_error.message = std::move(text);
  }
  return code;
}

DWORD TDfuseDevices::SetReadError(DWORD code, const usb::ReadFailure& failure) const {
  // The kind follows the libusb error, e.g. LIBUSB_ERROR_ACCESS gives kPermission.
  return SetError(code, failure.text, usb::KindOfUsbError(failure.usbError));
}

// Null pointer or unknown handle gives no record; the record is copied out while the lock is held.
usb::DeviceRegistry::Record TDfuseDevices::Device(HANDLE* ph) const {
  if (!ph) return nullptr;
  std::lock_guard lock(mutex_);
  const auto it = devices_.find(*ph);
  return it == devices_.end() ? nullptr : it->second;
}

DWORD TDfuseDevices::STDFU_Open(const char* szDevicePath, HANDLE* phDevice) {
  if (!phDevice) return SetError(STDFU_BADPARAMETER, "no handle to fill");
  *phDevice = kNoHandle;
  // The handle is already kNoHandle here, so every failure below leaves it that way.
  const auto link = Link(szDevicePath);
  const auto key = link ? Key(*link) : std::nullopt;
  if (!key) return SetError(STDFU_BADPARAMETER, "not a device path: " + link.value_or("(none)"));
  if (!registry_) return SetError(STDFU_OPENDRIVERERROR, usb_error_);

  bool fresh = false;
  auto record = registry_->Locate(*key, &fresh);
  // Asked for by name: what could not be read when the device arrived (access
  // refused, a request that failed) is tried once more. A record the lookup
  // read just now is as fresh as it gets.
  if (record && !fresh && !record->Complete()) record = registry_->Reread(*key);
  // The registry has no record for that key: the device is unplugged or was never seen.
  if (!record) return SetError(STDFU_OPENDRIVERERROR, "device " + *link + " is not present", TErrorKind::kGone);
  // A device that could not be opened when it was read gets no handle; its libusb error decides
  // the kind.
  if (record->openFailure) return SetReadError(STDFU_OPENDRIVERERROR, *record->openFailure);

  std::lock_guard lock(mutex_);
  *phDevice = next_device_++;
  devices_.emplace(*phDevice, record);
  return SetError(STDFU_NOERROR, record->descriptorFailure ? record->descriptorFailure->text : std::string());
}

DWORD TDfuseDevices::STDFU_Close(HANDLE* phDevice) {
  if (!phDevice) return SetError(STDFU_BADPARAMETER, "no handle");
  std::lock_guard lock(mutex_);
  // On an unknown handle the caller's value is left as it was.
  if (devices_.erase(*phDevice) == 0) return SetError(STDFU_BADPARAMETER, "unknown device handle");
  *phDevice = kNoHandle;
  return SetError(STDFU_NOERROR, {});
}

DWORD TDfuseDevices::STDFU_GetDeviceDescriptor(HANDLE* phDevice, USB_DEVICE_DESCRIPTOR* pDesc) {
  const auto d = Device(phDevice);
  if (!d || !pDesc) return SetError(STDFU_BADPARAMETER, "unknown device handle or no record");
  // A recorded read failure is preferred, so the kind comes from its libusb error.
  if (!d->descriptor)
    return d->descriptorFailure ? SetReadError(STDFU_ERRORDESCRIPTORBUILDING, *d->descriptorFailure)
                                : SetError(STDFU_ERRORDESCRIPTORBUILDING, "the device descriptor could not be read");
  *pDesc = *d->descriptor;
  return SetError(STDFU_NOERROR, {});
}

DWORD TDfuseDevices::STDFU_GetDFUDescriptor(HANDLE* phDevice, DWORD* pDFUInterfaceNum, DWORD* pNBOfAlternates,
                                            DFU_FUNCTIONAL_DESCRIPTOR* pDesc) {
  const auto d = Device(phDevice);
  if (!d || !pDFUInterfaceNum || !pNBOfAlternates || !pDesc)
    return SetError(STDFU_BADPARAMETER, "unknown device handle or no record");
  // A runtime-mode device has no DFU-mode interface to describe, so it is refused even when it has
  // a functional descriptor.
  if (!d->DfuMode() || !d->functional)
    return SetError(STDFU_DESCRIPTORNOTFOUND, "no DFU-mode interface with a functional descriptor");
  *pDFUInterfaceNum = d->interfaceNumber;
  *pNBOfAlternates = static_cast<DWORD>(d->alternates.size());
  *pDesc = *d->functional;
  return SetError(STDFU_NOERROR, {});
}

DWORD TDfuseDevices::STDFUPRT_CreateMappingFromDevice(const char* szDevLink, PMAPPING* ppMapping,
                                                      DWORD* pNbAlternates) {
  if (!ppMapping || !pNbAlternates) return SetError(STDFUPRT_BADPARAMETER, "no output");
  const auto link = Link(szDevLink);
  const auto key = link ? Key(*link) : std::nullopt;
  if (!key) return SetError(STDFUPRT_BADPARAMETER, "not a device path: " + link.value_or("(none)"));
  if (!registry_) return SetError(STDFU_OPENDRIVERERROR, usb_error_);

  // Checks run in order: present, DFU mode, opened, layouts parsed; the first that fails is
  // reported.
  const auto record = registry_->Locate(*key);
  if (!record) return SetError(STDFU_OPENDRIVERERROR, "device " + *link + " is not present", TErrorKind::kGone);
  if (!record->DfuMode()) return SetError(STDFU_DESCRIPTORNOTFOUND, "no DFU-mode interface");
  if (record->openFailure) return SetReadError(STDFU_OPENDRIVERERROR, *record->openFailure);
  if (const auto* failed = record->FailedLayout()) return SetReadError(STDFU_STRINGDESCRIPTORERROR, *failed->failure);

  // Decoded when the device arrived; a caller that turned the correcting row
  // off gets the device's own layout.
  const unsigned corrections = options_.disabledQuirks;
  MappingStore store;
  // One TMapping per alternate, its sectors numbered from 0 in layout order.
  for (const auto& alt : record->alternates) {
    const usb::MemoryLayout& layout = alt.Layout(corrections).layout;
    TMapping m;
    m.nAlternate = alt.bAlternateSetting;
    std::strncpy(m.Name, layout.name.c_str(), MAX_PATH - 1);
    std::vector<TMappingsector> sectors;
    sectors.reserve(layout.sectors.size());
    for (const auto& s : layout.sectors) sectors.push_back(ToMappingSector(s, static_cast<DWORD>(sectors.size())));
    m.NbSectors = static_cast<DWORD>(sectors.size());
    store.mappings.push_back(m);
    store.sectors.push_back(std::move(sectors));
  }
  // The pointers are filled in once every alternate is in; an alternate without sectors gets
  // nullptr.
  for (std::size_t i = 0; i < store.mappings.size(); ++i)
    store.mappings[i].pSectors = store.sectors[i].empty() ? nullptr : store.sectors[i].data();

  std::lock_guard lock(mutex_);
  // One store per device key: the next mapping of the same device replaces it, and the arrays
  // handed out before are freed at that point.
  auto& slot = mappings_[*key];
  slot = std::move(store);  // vectors move their buffers: the pointers above stay good
  *ppMapping = slot.mappings.empty() ? nullptr : slot.mappings.data();
  *pNbAlternates = static_cast<DWORD>(slot.mappings.size());
  // A success that keeps what the layout strings had wrong, so that a caller
  // can say why an alternate has no sectors; the text as the log prints it.
  t_last_error = {};
  t_map_notes = record->MapNotes(corrections);
  t_last_error.message = MapNotesText(t_map_notes);
  return STDFU_NOERROR;
}

void TDfuseDevices::ReapFinished() {
  // Finished threads are joined here; their records stay, since a completed
  // operation's status may be asked again.
  std::lock_guard lock(mutex_);
  // The join happens while mutex_ is held; only threads that say they have finished are joined.
  for (auto* table : {&operations_, &stopping_})
    for (auto& [id, op] : *table)
      if (op->Finished() && op->thread.joinable()) op->thread.join();
}

DWORD TDfuseDevices::STDFUPRT_LaunchOperation(PDFUThreadContext pContext, DWORD* pOperationCode) {
  if (!pContext || !pOperationCode) return SetError(STDFUPRT_BADPARAMETER, "no context or code");
  ReapFinished();
  // Copied first, so nothing later reads the caller's struct.
  const DFUThreadContext context = *pContext;
  if (context.Operation > OPERATION_UPGRADE) return SetError(STDFUPRT_BADPARAMETER, "unknown operation");
  const auto link = Link(context.szDevLink);
  const auto key = link ? Key(*link) : std::nullopt;
  if (!key) return SetError(STDFUPRT_BADPARAMETER, "not a device path: " + link.value_or("(unterminated)"));
  std::shared_ptr<Image> image;
  // Only these operations carry an image; for the others no lookup is made and no image is passed.
  if (context.Operation == OPERATION_UPLOAD || context.Operation == OPERATION_ERASE ||
      context.Operation == OPERATION_UPGRADE) {
    image = lookup_ ? lookup_(context.hImage) : nullptr;
    if (!image) return SetError(STDFUPRT_BADPARAMETER, "unknown image handle");
  }
  return Launch(context, std::move(image), std::nullopt, pOperationCode);
}

DWORD TDfuseDevices::LaunchDeviceCommand(PDFUThreadContext pContext, TDeviceCommand command,
                                         DWORD address, DWORD* pOperationCode) {
  if (!pContext || !pOperationCode) return SetError(STDFUPRT_BADPARAMETER, "no context or code");
  ReapFinished();
  DFUThreadContext context = *pContext;
  // kLeave runs as OPERATION_RETURN and every other command as OPERATION_ERASE; the command itself
  // travels in DeviceCommand, and no image is used.
  context.Operation = command == TDeviceCommand::kLeave ? OPERATION_RETURN : OPERATION_ERASE;
  context.hImage = kNoHandle;
  return Launch(context, nullptr, usb::DeviceCommand{command, address}, pOperationCode);
}

DWORD TDfuseDevices::Launch(const DFUThreadContext& context, std::shared_ptr<Image> image,
                            std::optional<usb::DeviceCommand> command, DWORD* pOperationCode) {
  const auto link = Link(context.szDevLink);
  const auto key = link ? Key(*link) : std::nullopt;
  if (!key) return SetError(STDFUPRT_BADPARAMETER, "not a device path: " + link.value_or("(unterminated)"));
  if (!registry_) return SetError(STDFUPRT_UNEXPECTEDERROR, usb_error_);

  // A device that is not present is the operation's own failure, at its open.
  usb::DeviceRegistry::Present device = registry_->LocateDevice(*key);
  std::lock_guard lock(mutex_);
  // A stopped operation still owns its device until it has brought it back to idle.
  for (const auto* table : {&operations_, &stopping_})
    for (const auto& [id, op] : *table)
      if (op->deviceKey == *key && !op->Finished()) return SetError(STDFUPRT_DFUALREADYRUNNING, *key + " is busy with another operation");
  usb::OperationOptions opts{options_.limits, options_.clock, command, options_.disabledQuirks, options_.onNote};
  if (!opts.onNote) opts.onNote = [](const std::string& text) { std::cerr << "note: " << text << "\n"; };
  auto op = std::make_shared<usb::Operation>(registry_->Context(), std::move(device), context, std::move(image),
                                             std::move(opts));
  op->deviceKey = *key;
  try {
    // The lambda holds its own shared_ptr, so the operation lives as long as its thread even after
    // the tables drop it. The scoped object lasts for the whole of Run.
    op->thread = std::thread([op] {
      platform::PreciseSleeps precise;
      op->Run();
    });
  } catch (const std::system_error& e) {
    // Nothing is recorded and no code is used when the thread cannot start.
    return SetError(STDFUPRT_UNABLETOLAUNCHDFUTHREAD, e.what());
  }
  // A code is handed out only once the thread is running.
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
    // Only running operations are searched: after StopOperation the code reads as unknown here.
    const auto it = operations_.find(OperationCode);
    if (it == operations_.end()) return SetError(STDFUPRT_BADPARAMETER, "unknown operation code");
    op = it->second;
  }
  DWORD failure = 0;
  *pContext = op->Snapshot(&failure);
  if (!failure) return SetError(STDFU_NOERROR, {});
  t_last_error = op->Error();
  return failure;
}

DWORD TDfuseDevices::STDFUPRT_StopOperation(DWORD OperationCode, PDFUThreadContext pLastContext) {
  std::shared_ptr<usb::Operation> op;
  {
    std::lock_guard lock(mutex_);
    const auto it = operations_.find(OperationCode);
    if (it == operations_.end()) return SetError(STDFUPRT_BADPARAMETER, "unknown operation code");
    op = it->second;
    // The same map node moves to stopping_, keeping its code. From now on OperationEnded and
    // OperationNotes still find it, but GetOperationStatus does not.
    stopping_.insert(operations_.extract(it));
  }
  // Returns at once: the operation's own thread brings the device back to
  // idle, within its bound, and OperationEnded tells when it has.
  op->RequestStop();
  if (pLastContext) *pLastContext = op->Snapshot();
  return SetError(STDFU_NOERROR, {});
}

bool TDfuseDevices::OperationEnded(DWORD OperationCode, bool* pReturnedToIdle) {
  std::shared_ptr<usb::Operation> op;
  {
    std::lock_guard lock(mutex_);
    for (auto* table : {&operations_, &stopping_})
      if (const auto it = table->find(OperationCode); it != table->end()) op = it->second;
  }
  if (!op) {
    if (pReturnedToIdle) *pReturnedToIdle = true;
    return true;  // nothing of ours runs under that code
  }
  // While the thread runs nothing is removed.
  if (!op->Finished()) return false;
  if (pReturnedToIdle) *pReturnedToIdle = op->ReturnedToIdle();
  std::lock_guard lock(mutex_);
  // The lock was dropped after the lookup, so the entry is searched again. A stopped entry is
  // removed once it is seen ended; an entry that was never stopped stays for later status queries.
  if (const auto it = stopping_.find(OperationCode); it != stopping_.end()) {
    if (it->second->thread.joinable()) it->second->thread.join();
    stopping_.erase(it);  // asked once it ended: its record is no longer needed
  }
  return true;
}

std::vector<std::string> TDfuseDevices::OperationNotes(DWORD OperationCode) const {
  std::lock_guard lock(mutex_);
  // Running operations are searched first, then stopped ones.
  for (const auto* table : {&operations_, &stopping_})
    if (const auto it = table->find(OperationCode); it != table->end()) return it->second->Notes();
  return {};
}

}  // namespace oskadi::dfuse
