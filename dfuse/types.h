#pragma once
// The records, constants and handle type the DfuSe layer and its callers share.
// They carry the DfuSe names; their in-memory layout is ours (nothing here is
// written to a file or a wire as a whole record).
#include <cstdint>

namespace oskadi::dfuse {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;

// Devices, files, images and operations are 32-bit ids into tables owned by
// the layer, never pointers: a stale or made-up id is refused with a code.
using HANDLE = std::uint32_t;
inline constexpr HANDLE kNoHandle = 0;

// The system headers of Windows define MAX_PATH as a macro of the same value.
#ifndef MAX_PATH
inline constexpr int MAX_PATH = 260;
#else
static_assert(MAX_PATH == 260);
#endif

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};
  friend bool operator==(const GUID&, const GUID&) = default;
};

struct USB_DEVICE_DESCRIPTOR {
  BYTE bLength = 0;
  BYTE bDescriptorType = 0;
  WORD bcdUSB = 0;
  BYTE bDeviceClass = 0;
  BYTE bDeviceSubClass = 0;
  BYTE bDeviceProtocol = 0;
  BYTE bMaxPacketSize0 = 0;
  WORD idVendor = 0;
  WORD idProduct = 0;
  WORD bcdDevice = 0;
  BYTE iManufacturer = 0;
  BYTE iProduct = 0;
  BYTE iSerialNumber = 0;
  BYTE bNumConfigurations = 0;
};

struct DFU_FUNCTIONAL_DESCRIPTOR {
  BYTE bLength = 0;
  BYTE bDescriptorType = 0;
  BYTE bmAttributes = 0;
  WORD wDetachTimeOut = 0;
  WORD wTransferSize = 0;
  WORD bcdDFUVersion = 0;
};

// bmAttributes bits of the DFU functional descriptor.
inline constexpr BYTE ATTR_DNLOAD_CAPABLE = 0x01;
inline constexpr BYTE ATTR_UPLOAD_CAPABLE = 0x02;
inline constexpr BYTE ATTR_MANIFESTATION_TOLERANT = 0x04;
inline constexpr BYTE ATTR_WILL_DETACH = 0x08;
inline constexpr BYTE ATTR_ST_CAN_ACCELERATE = 0x80;

// Access bits of a sector (TMappingsector::bSectorType, Sector::type).
inline constexpr BYTE BIT_READABLE = 0x01;
inline constexpr BYTE BIT_ERASABLE = 0x02;
inline constexpr BYTE BIT_WRITEABLE = 0x04;

struct TMappingsector {
  DWORD dwStartAddress = 0;
  DWORD dwAliasedAddress = 0;
  DWORD dwSectorIndex = 0;
  DWORD dwSectorSize = 0;
  BYTE bSectorType = 0;
  BOOL UseForOperation = 0;
};

// The memory map of one alternate setting. pSectors points into storage the
// layer owns; it stays valid until the same device is mapped again.
struct TMapping {
  BYTE nAlternate = 0;
  char Name[MAX_PATH] = {};
  DWORD NbSectors = 0;
  TMappingsector* pSectors = nullptr;
};
using PMAPPING = TMapping*;

// One element of an image. With Data null, STDFUFILES_GetImageElement fills in
// address and length only; otherwise it copies at most dwDataLength bytes.
struct DFUIMAGEELEMENT {
  DWORD dwAddress = 0;
  DWORD dwDataLength = 0;
  BYTE* Data = nullptr;
};

// The 6-byte GETSTATUS reply.
struct TDFUSTATUS {
  BYTE bStatus = 0;
  BYTE bwPollTimeout[3] = {};
  BYTE bState = 0;
  BYTE iString = 0;
};

// Operation kinds.
inline constexpr DWORD OPERATION_DETACH = 0;
inline constexpr DWORD OPERATION_RETURN = 1;
inline constexpr DWORD OPERATION_UPLOAD = 2;
inline constexpr DWORD OPERATION_ERASE = 3;
inline constexpr DWORD OPERATION_UPGRADE = 4;

// DFU states (bState).
inline constexpr BYTE STATE_IDLE = 0;
inline constexpr BYTE STATE_DETACH = 1;
inline constexpr BYTE STATE_DFU_IDLE = 2;
inline constexpr BYTE STATE_DFU_DOWNLOAD_SYNC = 3;
inline constexpr BYTE STATE_DFU_DOWNLOAD_BUSY = 4;
inline constexpr BYTE STATE_DFU_DOWNLOAD_IDLE = 5;
inline constexpr BYTE STATE_DFU_MANIFEST_SYNC = 6;
inline constexpr BYTE STATE_DFU_MANIFEST = 7;
inline constexpr BYTE STATE_DFU_MANIFEST_WAIT_RESET = 8;
inline constexpr BYTE STATE_DFU_UPLOAD_IDLE = 9;
inline constexpr BYTE STATE_DFU_ERROR = 10;

// DFU status codes (bStatus).
inline constexpr BYTE STATUS_OK = 0;
inline constexpr BYTE STATUS_errTARGET = 1;
inline constexpr BYTE STATUS_errFILE = 2;
inline constexpr BYTE STATUS_errWRITE = 3;
inline constexpr BYTE STATUS_errERASE = 4;
inline constexpr BYTE STATUS_errCHECK_ERASE = 5;
inline constexpr BYTE STATUS_errPROG = 6;
inline constexpr BYTE STATUS_errVERIFY = 7;
inline constexpr BYTE STATUS_errADDRESS = 8;
inline constexpr BYTE STATUS_errNOTDONE = 9;
inline constexpr BYTE STATUS_errFIRMWARE = 10;
inline constexpr BYTE STATUS_errVENDOR = 11;
inline constexpr BYTE STATUS_errUSBR = 12;
inline constexpr BYTE STATUS_errPOR = 13;
inline constexpr BYTE STATUS_errUNKNOWN = 14;
inline constexpr BYTE STATUS_errSTALLEDPKT = 15;

// What an operation was doing (DFUThreadContext::CurrentRequest).
inline constexpr DWORD STDFU_RQ_GET_DEVICE_DESCRIPTOR = 0x02000000;
inline constexpr DWORD STDFU_RQ_GET_DFU_DESCRIPTOR = 0x03000000;
inline constexpr DWORD STDFU_RQ_GET_STRING_DESCRIPTOR = 0x04000000;
inline constexpr DWORD STDFU_RQ_GET_NB_OF_CONFIGURATIONS = 0x05000000;
inline constexpr DWORD STDFU_RQ_GET_CONFIGURATION_DESCRIPTOR = 0x06000000;
inline constexpr DWORD STDFU_RQ_GET_NB_OF_INTERFACES = 0x07000000;
inline constexpr DWORD STDFU_RQ_GET_NB_OF_ALTERNATES = 0x08000000;
inline constexpr DWORD STDFU_RQ_GET_INTERFACE_DESCRIPTOR = 0x09000000;
inline constexpr DWORD STDFU_RQ_OPEN = 0x0A000000;
inline constexpr DWORD STDFU_RQ_CLOSE = 0x0B000000;
inline constexpr DWORD STDFU_RQ_DETACH = 0x0C000000;
inline constexpr DWORD STDFU_RQ_DOWNLOAD = 0x0D000000;
inline constexpr DWORD STDFU_RQ_UPLOAD = 0x0E000000;
inline constexpr DWORD STDFU_RQ_GET_STATUS = 0x0F000000;
inline constexpr DWORD STDFU_RQ_CLR_STATUS = 0x10000000;
inline constexpr DWORD STDFU_RQ_GET_STATE = 0x11000000;
inline constexpr DWORD STDFU_RQ_ABORT = 0x12000000;
inline constexpr DWORD STDFU_RQ_SELECT_ALTERNATE = 0x13000000;
inline constexpr DWORD STDFU_RQ_AWAITINGPNPUNPLUGEVENT = 0x14000000;
inline constexpr DWORD STDFU_RQ_AWAITINGPNPPLUGEVENT = 0x15000000;
inline constexpr DWORD STDFU_RQ_IDENTIFYINGDEVICE = 0x16000000;

// What a running operation has the device doing, as a stop that waits for
// it names it.
inline constexpr DWORD PHASE_NONE = 0;
inline constexpr DWORD PHASE_ERASE = 1;
inline constexpr DWORD PHASE_WRITE = 2;
inline constexpr DWORD PHASE_READ = 3;
inline constexpr DWORD PHASE_MASS_ERASE = 4;

// The context of one operation: filled by the caller at launch, and returned
// as a snapshot by STDFUPRT_GetOperationStatus / STDFUPRT_StopOperation.
struct DFUThreadContext {
  GUID DfuGUID;
  GUID AppGUID;
  DWORD Operation = 0;
  BOOL bDontSendFFTransfersForUpgrade = 0;
  // An upgrade that reads the touched sectors back first and neither erases
  // nor writes those already holding what it would leave there. The counts
  // come back in the snapshots; a device that cannot be read is flashed
  // whole, and says so in bReadBackRefused.
  BOOL bSkipUnchanged = 0;
  DWORD SectorsPlanned = 0;
  DWORD SectorsSkipped = 0;
  BOOL bReadBackRefused = 0;
  // A command on the whole device after which the device left the bus (it
  // resets, or starts its firmware) rather than reporting the command done.
  BOOL bDeviceLeft = 0;
  HANDLE hImage = kNoHandle;
  char szDevLink[MAX_PATH] = {};
  BYTE Percent = 0;
  WORD wTransferSize = 0;
  TDFUSTATUS LastDFUStatus;
  DWORD CurrentRequest = 0;
  DWORD CurrentNBlock = 0;
  DWORD CurrentLength = 0;
  DWORD ErrorCode = 0;
  // What the device is busy with: one of the PHASE_ values.
  DWORD CurrentPhase = 0;
};
using PDFUThreadContext = DFUThreadContext*;

// DfuSe commands on the device as a whole, launched as operations: leave DFU
// mode to start the firmware, erase the whole memory, drop read protection.
enum class TDeviceCommand { kLeave, kMassErase, kReadUnprotect };

}  // namespace oskadi::dfuse
