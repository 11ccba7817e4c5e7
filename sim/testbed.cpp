// The umockdev side of the simulated devices: sysfs records that libusb
// enumerates, and the usbfs ioctls of each device node served from the
// device models. No Qt header may come near this file (GIO's "signals").
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "sim/fixture.h"

namespace oskadi::sim {

namespace fs = std::filesystem;

namespace {

// Writes each byte as two uppercase hex digits, high nibble first, so the bytes 0x12 0xAB become
// "12AB". Record uses it for the H: descriptors line.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// A line of the record holds one value: control characters (a product
// string that tests the host's escaping) become '?' there. The host reads
// the strings from the device, which keeps them as they are.
std::string RecordValue(std::string value) {
  // The cast makes only the bytes 0x00 to 0x1F count as control characters. DEL (0x7F) and bytes
  // from 0x80 upwards, as in UTF-8 text, pass through unchanged.
  for (char& c : value)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return value;
}

// Zero-pads both numbers to three digits, so bus 1 and devnum 5 give "/dev/bus/usb/001/005".
// Record slices the bus and device numbers out at fixed offsets 13 and 17, which only holds while
// both fit in three digits.
std::string NodeName(int bus, int devnum) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "/dev/bus/usb/%03d/%03d", bus, devnum);
  return buf;
}

// One asynchronous transfer from submit to reap.
struct Urb {
  // The open of the node that submitted the transfer. A reap returns only URBs whose client is the
  // reaping open.
  UMockdevIoctlClient* client = nullptr;
  // Resolved from the client's usbdevfs_urb. The handler writes status and actual_length back into
  // it on reap, then unrefs it.
  UMockdevIoctlData* urb = nullptr;     // our reference
  UMockdevIoctlData* buffer = nullptr;  // our reference
  // The moment the scheduler (or Submit itself) flips `ready`. Until then the URB holds the node's
  // FIFO full.
  TimePoint ready_at{};
  bool ready = false;
  // A negative errno, as usbfs reports it in the urb: 0, -EPIPE for a stall, -ENODEV for a
  // vanished device, -ENOENT for a discard.
  int status = 0;
  int actual_length = 0;
  // Reply bytes of an IN transfer. On reap they are copied to offset 8 of the client buffer, right
  // after the setup packet.
  std::vector<std::uint8_t> in_data;
};

}  // namespace

struct TestBed::Impl {
  struct Slot {
    // Slots are only ever appended, never erased, so a SimDevice& handed out stays valid after an
    // unplug. Replug adds a fresh slot that shares the same model.
    std::unique_ptr<SimDevice> device;
    std::string syspath;
    std::string node;       // as the client names it
    std::string node_real;  // inside the test bed
    // Both of its signals get this Slot's address as user data. That works because each Slot sits
    // behind a unique_ptr and keeps its address when `slots` grows.
    UMockdevIoctlBase* handler = nullptr;
    // Opened read-write and non-blocking. The open then needs no other reader, and UpdateFifo's
    // fill and drain loops end on EAGAIN instead of blocking.
    int fifo = -1;
    // Starts true, so the first UpdateFifo in Attach sees want=false differ from it and fills the
    // FIFO.
    bool signalled = true;  // FIFO has room, so poll() reports it writable
    bool gone = false;
    // The open of the node that claimed interface 0, as usbfs keeps it: a
    // second program's claim is refused with EBUSY until it lets go.
    UMockdevIoctlClient* claimed_by = nullptr;
    // Kept in submit order. A reap takes the first ready URB of that client, and a discard the
    // first pending one with a matching address.
    std::deque<Urb> urbs;
    Impl* impl = nullptr;
  };

  UMockdevTestbed* tb = nullptr;
  std::string root;
  std::mutex bed_mu;  // umockdev calls; never held while waiting for `mu`
  std::mutex mu;      // everything below
  std::vector<std::unique_ptr<Slot>> slots;
  // Device numbers start at 2 and are never reused, not even by Replug. Attach refuses numbers
  // past 127, which allows 126 attaches per process.
  int next_devnum = 2;
  // A new device takes the next port. Replug passes the old one back, so a device that
  // re-enumerates keeps its port and syspath.
  int next_port = 1;

  // Sorted by time, so begin() is the earliest event. Callbacks such as Unplug and Replug lock
  // `mu` themselves, which is why they must run without it.
  std::multimap<TimePoint, std::function<void()>> events;  // run without `mu`
  std::condition_variable cv;
  bool stopping = false;
  std::thread scheduler;

  // A linear search by identity. The caller must hold `mu`.
  Slot& SlotOf(const SimDevice& d) {
    for (auto& s : slots)
      if (s->device.get() == &d) return *s;
    throw std::invalid_argument("device is not on this test bed");
  }

  // libusb waits in poll() for POLLOUT on the node. A regular file is always
  // ready and makes its event thread spin, so the node is a FIFO that is kept
  // full (not writable) unless a finished URB waits to be reaped.
  void UpdateFifo(Slot& s) {
    // The node should poll writable when the device is gone (so reaps can return ENODEV) or when
    // any URB is ready to reap.
    bool want = s.gone;
    for (const Urb& u : s.urbs) want = want || u.ready;
    // Acts only on a change. Repeated calls with the same state leave the FIFO alone.
    if (want == s.signalled) return;
    char buf[4096];
    if (want) {
      // Draining every byte makes the FIFO writable again, which wakes libusb's poll().
      while (read(s.fifo, buf, sizeof buf) > 0) {
      }
    } else {
      std::memset(buf, 0, sizeof buf);
      // Writes zero bytes until the pipe is full and write fails with EAGAIN, so poll() stops
      // reporting POLLOUT.
      while (write(s.fifo, buf, sizeof buf) > 0) {
      }
    }
    s.signalled = want;
  }

  // The caller holds `mu`. The notify wakes the scheduler so it can recompute its wake-up time if
  // this event comes earlier.
  void Schedule(TimePoint at, std::function<void()> fn) {
    events.emplace(at, std::move(fn));
    cv.notify_all();
  }

  void RunScheduler() {
    // The default 50 us of timer slack would be added to every simulated
    // transfer time.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock lock(mu);
    while (!stopping) {
      TimePoint now = Clock::now();
      // URBs are marked ready before due events run. When a reply and its unplug share the same
      // instant, the reply keeps its own status, and Unplug does not overwrite it with -ENODEV.
      for (auto& s : slots) {
        bool changed = false;
        for (Urb& u : s->urbs)
          if (!u.ready && u.ready_at <= now) u.ready = changed = true;
        if (changed) UpdateFifo(*s);
      }
      std::vector<std::function<void()>> due;
      while (!events.empty() && events.begin()->first <= now) {
        due.push_back(std::move(events.begin()->second));
        events.erase(events.begin());
      }
      // The lock is released while the callbacks run. `continue` then re-reads the clock, since
      // the callbacks may take time and may schedule more work.
      if (!due.empty()) {
        lock.unlock();
        for (auto& fn : due) fn();
        lock.lock();
        continue;
      }
      // Sleeps until the earliest event or pending URB. With neither, it waits until a notify:
      // Schedule, Submit of a not-yet-ready URB, or stopping.
      TimePoint next = TimePoint::max();
      if (!events.empty()) next = events.begin()->first;
      for (auto& s : slots)
        for (Urb& u : s->urbs)
          if (!u.ready) next = std::min(next, u.ready_at);
      if (next == TimePoint::max()) cv.wait(lock);
      else cv.wait_until(lock, next);
    }
  }

  // After a reply is delivered the device may leave the bus (leave DFU) or
  // reset and come back (option bytes, read unprotect).
  void AfterReply(Slot& s, BusAction action, TimePoint at) {
    // The action runs at the reply's completion time, so the client gets its answer before the
    // node disappears. kReset unplugs and then replugs the same model on the same port with a new
    // device number.
    if (action == BusAction::kNone) return;
    SimDevice* device = s.device.get();
    Schedule(at, [device, action] {
      TestBed& bed = TestBed::Get();
      bed.Unplug(*device);
      if (action == BusAction::kReset) bed.Replug(*device);
    });
  }

  // Every ioctl on the node comes here. Returning TRUE tells umockdev the request is handled and
  // completed, here or later.
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* slot = static_cast<Slot*>(data);
    return slot->impl->HandleIoctl(*slot, client);
  }

  // A closed node (or an ended process) releases what it claimed.
  static void OnClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* slot = static_cast<Slot*>(data);
    // Frees the interface claim of an open that went away, so another open can claim it.
    std::lock_guard lock(slot->impl->mu);
    if (slot->claimed_by == client) slot->claimed_by = nullptr;
  }

  // Holds `mu` for the whole request. `done` completes the client's ioctl with a return value and
  // errno.
  gboolean HandleIoctl(Slot& s, UMockdevIoctlClient* client) {
    unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::unique_lock lock(mu);
    auto done = [&](long result, int err) {
      umockdev_ioctl_client_complete(client, result, err);
      return TRUE;
    };
    // Maps `size` bytes of client memory at offset 0 of the argument. Any GError is dropped, and
    // the caller only sees a null result.
    auto resolve = [&](std::size_t size) -> UMockdevIoctlData* {
      GError* error = nullptr;
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, size, &error);
      if (error) g_error_free(error);
      return d;
    };

    // Both reap variants behave alike and never block. libusb waits in poll() on the FIFO first,
    // and an early reap gets EAGAIN, or ENODEV once the device is gone.
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
      auto it = std::find_if(s.urbs.begin(), s.urbs.end(), [&](const Urb& u) { return u.ready && u.client == client; });
      if (it == s.urbs.end()) {
        UpdateFifo(s);
        return done(-1, s.gone ? ENODEV : EAGAIN);
      }
      // Copied before erase. UpdateFifo then refills the FIFO if this was the last ready URB.
      Urb u = *it;
      s.urbs.erase(it);
      UpdateFifo(s);
      auto* raw = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
      raw->status = u.status;
      raw->actual_length = u.actual_length;
      if (!u.in_data.empty()) {
        std::vector<std::uint8_t> bytes(u.in_data);
        umockdev_ioctl_data_update(u.buffer, 8, bytes.data(), int(bytes.size()));
      }
      // Writes the modified status and actual_length back into the client's usbdevfs_urb.
      umockdev_ioctl_data_update(u.urb, 0, u.urb->data, u.urb->data_len);
      // The argument is the client's pointer slot. set_ptr stores the URB's address as the client
      // knows it, which is what a usbfs reap returns.
      UMockdevIoctlData* slot_ptr = resolve(sizeof(void*));
      if (!slot_ptr) return done(-1, EFAULT);
      umockdev_ioctl_data_set_ptr(slot_ptr, 0, u.urb);
      done(0, 0);
      g_object_unref(slot_ptr);
      g_object_unref(u.buffer);
      g_object_unref(u.urb);
      return TRUE;
    }
    // The argument holds the urb's client-side address. Only a still-pending URB of the same open
    // can be discarded. It is then reaped later with -ENOENT, and one that is already finished
    // gives EINVAL.
    if (request == USBDEVFS_DISCARDURB) {
      auto addr = *reinterpret_cast<unsigned long*>(arg->data);
      for (Urb& u : s.urbs)
        if (u.client == client && u.urb->client_addr == addr && !u.ready) {
          u.ready = true;
          u.status = -ENOENT;
          u.actual_length = 0;
          u.in_data.clear();
          UpdateFifo(s);
          return done(0, 0);
        }
      return done(-1, EINVAL);
    }
    // Reap and discard are handled above this check, so transfers can still be collected after a
    // disconnect, as USBDEVFS_CAP_REAP_AFTER_DISCONNECT promises. Everything else fails with
    // ENODEV.
    if (s.gone) return done(-1, ENODEV);

    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        // libusb asks this once on every open of the node, and at no other time.
        s.device->Model().NoteOpen();
        UMockdevIoctlData* d = resolve(sizeof(std::uint32_t));
        std::uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                             USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        umockdev_ioctl_data_update(d, 0, reinterpret_cast<guint8*>(&caps), sizeof caps);
        done(0, 0);
        g_object_unref(d);
        return TRUE;
      }
      case USBDEVFS_GETDRIVER:
        return done(-1, ENODATA);  // no kernel driver bound
      // Only interface 0 exists. Claiming it again from the same open succeeds. A release from an
      // open that does not hold the claim fails with EINVAL.
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE: {
        UMockdevIoctlData* d = resolve(sizeof(unsigned int));
        unsigned int intf = *reinterpret_cast<unsigned int*>(d->data);
        g_object_unref(d);
        if (intf != 0) return done(-1, EINVAL);
        if (request == USBDEVFS_CLAIMINTERFACE) {
          if (s.claimed_by && s.claimed_by != client) return done(-1, EBUSY);
          s.claimed_by = client;
          return done(0, 0);
        }
        if (s.claimed_by != client) return done(-1, EINVAL);
        s.claimed_by = nullptr;
        return done(0, 0);
      }
      case USBDEVFS_SETINTERFACE: {
        UMockdevIoctlData* d = resolve(sizeof(usbdevfs_setinterface));
        auto si = *reinterpret_cast<usbdevfs_setinterface*>(d->data);
        g_object_unref(d);
        return s.device->Model().SetAlternate(int(si.interface), int(si.altsetting)) ? done(0, 0) : done(-1, EINVAL);
      }
      // Accepts configuration 1 and the unconfigure values 0 and -1. The model is not told about
      // it.
      case USBDEVFS_SETCONFIGURATION: {
        UMockdevIoctlData* d = resolve(sizeof(unsigned int));
        int config = *reinterpret_cast<int*>(d->data);
        g_object_unref(d);
        return config == 1 || config == -1 || config == 0 ? done(0, 0) : done(-1, EINVAL);
      }
      // The model sees the bus reset, but the node stays attached: no unplug or replug follows.
      case USBDEVFS_RESET:
        s.device->Model().BusReset();
        return done(0, 0);
      // Halts are never set in this model, so clearing one succeeds without doing anything.
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESETEP:
        return done(0, 0);
      case USBDEVFS_SUBMITURB:
        return Submit(s, client, arg, lock);
      case USBDEVFS_CONTROL:
        return SyncControl(s, client, arg, lock);
      default:
        return done(-1, ENOTTY);
    }
  }

  // Only control URBs on endpoint 0 are taken. The direction bit 0x80 is masked off, and the
  // buffer must hold the 8-byte setup packet. The model answers at submit time, and the result
  // becomes reapable at `complete_at`.
  gboolean Submit(Slot& s, UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::unique_lock<std::mutex>& lock) {
    GError* error = nullptr;
    UMockdevIoctlData* urbd = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (error || !urbd) {
      if (error) g_error_free(error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return TRUE;
    }
    auto* raw = reinterpret_cast<usbdevfs_urb*>(urbd->data);
    if (raw->type != USBDEVFS_URB_TYPE_CONTROL || (raw->endpoint & 0x7F) != 0 || raw->buffer_length < 8) {
      g_object_unref(urbd);
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
    }
    UMockdevIoctlData* bufd =
        umockdev_ioctl_data_resolve(urbd, offsetof(usbdevfs_urb, buffer), std::size_t(raw->buffer_length), &error);
    if (error || !bufd) {
      if (error) g_error_free(error);
      g_object_unref(urbd);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return TRUE;
    }
    Setup setup = Setup::Parse(std::span<const std::uint8_t, 8>(bufd->data, 8));
    bool in = setup.bmRequestType & 0x80;
    // Bytes after the setup packet. An upload with wLength 2048 needs buffer_length of at least
    // 2056, or the submit fails with EINVAL.
    std::size_t room = std::size_t(bufd->data_len) - 8;
    if (setup.wLength > room) {
      g_object_unref(bufd);
      g_object_unref(urbd);
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
    }
    std::span<const std::uint8_t> out;
    if (!in) out = std::span<const std::uint8_t>(bufd->data + 8, setup.wLength);
    ControlReply reply = s.device->Model().Control(setup, out, Clock::now());
    // Read right after Control, so the bus action belongs to this request.
    BusAction action = s.device->Model().TakeBusAction();

    Urb u;
    u.client = client;
    u.urb = urbd;
    u.buffer = bufd;
    u.ready_at = reply.complete_at;
    switch (reply.kind) {
      case ControlReply::Kind::kOk:
        // An IN transfer reports the reply's own length, which may be short. An OUT transfer
        // reports the whole wLength as sent.
        u.in_data = in ? reply.data : std::vector<std::uint8_t>{};
        u.actual_length = in ? int(reply.data.size()) : setup.wLength;
        break;
      case ControlReply::Kind::kStall:
        u.status = -EPIPE;
        break;
      case ControlReply::Kind::kVanish:
        u.status = -ENODEV;
        // A device that vanishes mid-transfer also leaves the bus, whatever action the model
        // reported.
        action = BusAction::kDetach;
        break;
    }
    // A reply that is already due is reapable at once. Otherwise the scheduler is woken to include
    // this URB's deadline.
    u.ready = u.ready_at <= Clock::now();
    s.urbs.push_back(std::move(u));
    if (!s.urbs.back().ready) cv.notify_all();
    UpdateFifo(s);
    AfterReply(s, action, reply.complete_at);
    // The submit itself always succeeds once queued. Stalls and vanishes show up only in the
    // reaped status.
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }

  // The blocking USBDEVFS_CONTROL. A data buffer is resolved only when wLength is nonzero, so a
  // zero-length request passes an empty span.
  gboolean SyncControl(Slot& s, UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::unique_lock<std::mutex>&) {
    GError* error = nullptr;
    UMockdevIoctlData* ctrl = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ctrltransfer), &error);
    if (error || !ctrl) {
      if (error) g_error_free(error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return TRUE;
    }
    auto c = *reinterpret_cast<usbdevfs_ctrltransfer*>(ctrl->data);
    UMockdevIoctlData* data = nullptr;
    if (c.wLength > 0) {
      data = umockdev_ioctl_data_resolve(ctrl, offsetof(usbdevfs_ctrltransfer, data), c.wLength, &error);
      if (error || !data) {
        if (error) g_error_free(error);
        g_object_unref(ctrl);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
      }
    }
    Setup setup{c.bRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength};
    bool in = setup.bmRequestType & 0x80;
    std::span<const std::uint8_t> out;
    if (!in && data) out = std::span<const std::uint8_t>(data->data, c.wLength);
    ControlReply reply = s.device->Model().Control(setup, out, Clock::now());
    BusAction action = s.device->Model().TakeBusAction();
    long result = 0;
    int err = 0;
    if (reply.kind == ControlReply::Kind::kOk) {
      // IN returns the reply's byte count and OUT returns wLength, the value usbfs gives for a
      // successful control transfer.
      result = in ? long(reply.data.size()) : c.wLength;
      if (in && !reply.data.empty()) umockdev_ioctl_data_update(data, 0, reply.data.data(), int(reply.data.size()));
    } else {
      result = -1;
      err = reply.kind == ControlReply::Kind::kStall ? EPIPE : ENODEV;
      if (reply.kind == ControlReply::Kind::kVanish) action = BusAction::kDetach;
    }
    AfterReply(s, action, reply.complete_at);
    // A slow device answers late; the client stays blocked in its ioctl meanwhile.
    auto finish = [client, ctrl, data, result, err] {
      umockdev_ioctl_client_complete(client, result, err);
      if (data) g_object_unref(data);
      g_object_unref(ctrl);
    };
    if (reply.complete_at <= Clock::now()) finish();
    else Schedule(reply.complete_at, finish);
    return TRUE;
  }

  // Builds a umockdev record. P: is the sysfs path with "/sys" cut off, E: lines are udev
  // properties and A: lines are sysfs attributes. H: is the binary descriptors file, device
  // descriptor followed by configuration descriptor.
  std::string Record(const Slot& s) const {
    const SimDevice& d = *s.device;
    const DfuDevice& m = d.Model();
    const DeviceConfig& c = m.Config();
    std::vector<std::uint8_t> descriptors = m.DeviceDescriptor();
    std::vector<std::uint8_t> config = m.ConfigDescriptor();
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    char ids[64];
    std::string r;
    r += "P: " + s.syspath.substr(std::strlen("/sys")) + "\n";
    r += "E: DEVNAME=" + s.node + "\n";
    r += "E: DEVTYPE=usb_device\n";
    r += "E: SUBSYSTEM=usb\n";
    r += "E: DRIVER=usb\n";
    std::snprintf(ids, sizeof ids, "E: PRODUCT=%x/%x/%x\n", c.vid, c.pid, c.bcd_device);
    r += ids;
    // From "/dev/bus/usb/001/005", offset 13 gives "001" and offset 17 gives "005", so BUSNUM and
    // DEVNUM keep their zero padding.
    r += "E: BUSNUM=" + std::string(NodeName(d.Bus(), d.DevNum())).substr(13, 3) + "\n";
    r += "E: DEVNUM=" + std::string(NodeName(d.Bus(), d.DevNum())).substr(17, 3) + "\n";
    r += "A: busnum=" + std::to_string(d.Bus()) + "\n";
    r += "A: devnum=" + std::to_string(d.DevNum()) + "\n";
    // 189 is the Linux usb_device major. Bus 1, devnum 5 gives minor (1-1)*128+5-1 = 4.
    r += "A: dev=189:" + std::to_string((d.Bus() - 1) * 128 + d.DevNum() - 1) + "\n";
    r += "A: speed=12\n";
    r += "A: bConfigurationValue=1\n";
    r += "A: bNumConfigurations=1\n";
    r += "A: bNumInterfaces= 1\n";
    r += "A: bMaxPacketSize0=64\n";
    // The device hangs straight off root port `port`, matching the "1-<port>" syspath.
    r += "A: devpath=" + std::to_string(d.Port()) + "\n";
    std::snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\nA: bcdDevice=%04x\n", c.vid, c.pid, c.bcd_device);
    r += ids;
    r += "A: manufacturer=" + RecordValue(c.manufacturer) + "\n";
    r += "A: product=" + RecordValue(c.product) + "\n";
    if (!c.serial.empty()) r += "A: serial=" + RecordValue(c.serial) + "\n";
    r += "H: descriptors=" + Hex(descriptors) + "\n";
    return r;
  }

  // `port`: where a device that re-enumerates comes back; a new one otherwise.
  SimDevice& Attach(std::shared_ptr<DfuDevice> model, std::optional<int> port_again = std::nullopt) {
    std::unique_ptr<Slot> slot = std::make_unique<Slot>();
    Slot& s = *slot;
    s.impl = this;
    {
      std::lock_guard lock(mu);
      int devnum = next_devnum++;
      int port = port_again ? *port_again : next_port++;
      if (devnum > 127) throw std::runtime_error("no free device number on the simulated bus");
      s.device.reset(new SimDevice(&TestBed::Get(), std::move(model), 1, devnum, port));
    }
    s.node = NodeName(1, s.device->DevNum());
    // Depends only on the port, so a replugged device reappears under the same syspath.
    s.syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(s.device->Port());
    s.node_real = root + s.node;

    std::lock_guard bed_lock(bed_mu);
    fs::create_directories(fs::path(s.node_real).parent_path());
    // Creates the folder below root + "/ioctl" that matches the node's path, before the handler is
    // attached at the node.
    fs::create_directories(fs::path(root + "/ioctl" + s.node).parent_path());
    std::error_code ec;
    // Any leftover file at the node path is removed, with errors ignored, so mkfifo can create the
    // FIFO there.
    fs::remove(s.node_real, ec);
    if (mkfifo(s.node_real.c_str(), 0666) != 0) throw std::runtime_error("cannot create " + s.node_real);
    s.fifo = open(s.node_real.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (s.fifo < 0) throw std::runtime_error("cannot open " + s.node_real);
    // Sized so that a single 4096-byte write in UpdateFifo can fill the pipe and a single read can
    // empty it.
    fcntl(s.fifo, F_SETPIPE_SZ, 4096);
    {
      std::lock_guard lock(mu);
      // Fills the FIFO: no URBs are ready and the device is not gone, while `signalled` starts
      // true.
      UpdateFifo(s);
    }
    s.handler = umockdev_ioctl_base_new();
    g_signal_connect(s.handler, "handle-ioctl", G_CALLBACK(&Impl::OnIoctl), &s);
    g_signal_connect(s.handler, "client-vanished", G_CALLBACK(&Impl::OnClientVanished), &s);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(tb, s.node.c_str(), s.handler, &error)) {
      std::string what = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      throw std::runtime_error("cannot serve " + s.node + ": " + what);
    }
    SyncDenyMarker(s, s.device->Model().GetFaults().deny_open);
    SimDevice& device = *s.device;
    {
      std::lock_guard lock(mu);
      slots.push_back(std::move(slot));
    }
    std::string record = Record(s);
    if (!umockdev_testbed_add_from_string(tb, record.c_str(), &error)) {
      std::string what = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      throw std::runtime_error("cannot add simulated device: " + what);
    }
    // Adding the record must not replace the node. libusb has to poll the FIFO that UpdateFifo
    // controls.
    struct stat st {};
    if (stat(s.node_real.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
      throw std::runtime_error("device node of " + s.node + " is not our FIFO");
    // The "add" uevent comes last, once the node, its handler and the record all exist.
    umockdev_testbed_uevent(tb, s.syspath.c_str(), "add");
    return device;
  }

  // The fault is a plain file root + "/oskadi-deny-open" + node path, which exists exactly while
  // deny_open is set. Errors when making or removing it are ignored.
  void SyncDenyMarker(const Slot& s, bool deny) {
    std::string marker = root + "/oskadi-deny-open" + s.node;
    std::error_code ec;
    if (deny) {
      fs::create_directories(fs::path(marker).parent_path(), ec);
      FILE* f = std::fopen(marker.c_str(), "w");
      if (f) std::fclose(f);
    } else {
      fs::remove(marker, ec);
    }
  }
};

// ---- SimDevice ----

std::string SimDevice::PortPath() const { return std::to_string(bus_) + "-" + std::to_string(port_); }

// Same format as NodeName, so it names the path the client opens.
std::string SimDevice::NodePath() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "/dev/bus/usb/%03d/%03d", bus_, devnum_);
  return buf;
}

// Opens the node separately, as another program would. That open becomes the claim holder, so the
// program under test gets EBUSY. The caller owns the returned fd, and closing it frees the claim
// through client-vanished.
int SimDevice::ClaimAsAnotherProgram() const {
  const int fd = open(NodePath().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + NodePath() + ": " + std::strerror(errno));
  unsigned int interface = 0;
  if (ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0) {
    const int err = errno;
    close(fd);
    throw std::runtime_error("cannot claim the interface of " + NodePath() + ": " + std::strerror(err));
  }
  return fd;
}

// False both for an unplugged device and for one that is not on this bed.
bool SimDevice::Plugged() const {
  TestBed::Impl& impl = *bed_->impl_;
  std::lock_guard lock(impl.mu);
  for (auto& s : impl.slots)
    if (s->device.get() == this) return !s->gone;
  return false;
}

// The model takes the new faults first, then the marker file is made or removed under `bed_mu`.
void SimDevice::SetFaults(const Faults& faults) {
  model_->SetFaults(faults);
  TestBed::Impl& impl = *bed_->impl_;
  std::lock_guard bed_lock(impl.bed_mu);
  TestBed::Impl::Slot* slot = nullptr;
  {
    std::lock_guard lock(impl.mu);
    slot = &impl.SlotOf(*this);
  }
  impl.SyncDenyMarker(*slot, faults.deny_open);
}

// ---- TestBed ----

TestBed& TestBed::Get() {
  // Never destroyed: libusb may hold its nodes until the very end. Its
  // folder is removed at exit all the same.
  static TestBed* bed = [] {
    // The Impl pointer is kept in a static because atexit takes only a lambda without captures.
    auto* b = new TestBed();
    static Impl* impl = b->impl_.get();
    std::atexit([] {
      {
        std::lock_guard lock(impl->mu);
        // Only stops the scheduler's loop. The thread is not joined, since the bed is never
        // destroyed.
        impl->stopping = true;
        impl->cv.notify_all();
      }
      // Held to the end: no umockdev call may run into the folder's removal.
      impl->bed_mu.lock();
      std::error_code ec;
      fs::remove_all(impl->root, ec);
    });
    return b;
  }();
  return *bed;
}

// The scheduler starts last, after the test bed and its root folder exist.
TestBed::TestBed() : impl_(std::make_unique<Impl>()) {
  impl_->tb = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(impl_->tb);
  impl_->root = root;
  g_free(root);
  impl_->scheduler = std::thread([this] { impl_->RunScheduler(); });
}

TestBed::~TestBed() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->scheduler.join();
  g_object_unref(impl_->tb);
}

std::string TestBed::RootDir() const { return impl_->root; }

SimDevice& TestBed::Plug(DeviceConfig config) {
  return impl_->Attach(std::make_shared<DfuDevice>(std::move(config)));
}

SimDevice& TestBed::Plug(std::shared_ptr<DfuDevice> model) {
  if (!model) throw std::invalid_argument("no device model to plug");
  return impl_->Attach(std::move(model));
}

// The model is power-cycled, then attached anew on the old port with a new device number. Its new
// SimDevice is returned, and the old one stays on the bed as gone.
SimDevice& TestBed::Replug(SimDevice& device) {
  std::shared_ptr<DfuDevice> model = device.model_;
  model->PowerCycle();
  return impl_->Attach(std::move(model), device.Port());
}

// A second call does nothing. Pending transfers fail with -ENODEV, and the FIFO turns writable so
// libusb notices. The uevent and removal run under `bed_mu` after `mu` is released.
void TestBed::Unplug(SimDevice& device) {
  std::string syspath;
  {
    std::lock_guard lock(impl_->mu);
    Impl::Slot& s = impl_->SlotOf(device);
    if (s.gone) return;
    s.gone = true;
    // Transfers in flight end as on a real unplug.
    for (Urb& u : s.urbs)
      if (!u.ready) {
        u.ready = true;
        u.status = -ENODEV;
        u.actual_length = 0;
        u.in_data.clear();
      }
    impl_->UpdateFifo(s);
    syspath = s.syspath;
  }
  std::lock_guard bed_lock(impl_->bed_mu);
  umockdev_testbed_uevent(impl_->tb, syspath.c_str(), "remove");
  umockdev_testbed_remove_device(impl_->tb, syspath.c_str());
}

// Works on a snapshot from Devices, because each Unplug takes the locks itself.
void TestBed::UnplugAll() {
  for (SimDevice* d : Devices()) Unplug(*d);
}

// Lists only devices that are still plugged. Earlier incarnations of replugged devices are left
// out.
std::vector<SimDevice*> TestBed::Devices() {
  std::lock_guard lock(impl_->mu);
  std::vector<SimDevice*> out;
  for (auto& s : impl_->slots)
    if (!s->gone) out.push_back(s->device.get());
  return out;
}

}  // namespace oskadi::sim
