// The real libusb, through usb_libusb.cpp, against the simulated boot ROM:
// umockdev serves libusb's sysfs and device nodes in this process (the
// preload is linked in), and a handler here answers the usbdevfs ioctls from
// the simulator. No USB hardware here, so only the device is simulated.
#include <glib.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "support/sim_boot_rom.h"
#include "support/usb_images.h"
#include "usb/boot_rom.h"
#include "usb/usb_facility.h"
#include "usb/usb_flash.h"

namespace ovu {
namespace {

using testing::make_uf2_ranges;
using testing::SimBootRom;
using testing::SimSerialBoard;
using Kind = UsbFlashResult::Kind;

constexpr std::uint32_t kFlash = 0x10000000;

// What a simulated device does with transfers; either simulator behind it.
struct Served {
  std::function<UsbError(std::uint8_t)> claim;
  std::function<UsbTransfer(std::uint8_t, std::span<const std::uint8_t>)> out;
  std::function<UsbTransfer(std::uint8_t, std::span<std::uint8_t>)> in;
  std::function<UsbTransfer(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t,
                            std::span<std::uint8_t>)>
      control;
  std::function<bool()> gone;
};

// usbdevfs as the kernel offers it, over a Served device. URBs complete when
// submitted; one the device never answers stays in flight until libusb
// discards it at its time-out.
class UsbdevfsHandler {
 public:
  explicit UsbdevfsHandler(Served served) : _served(std::move(served)) {
    _base = umockdev_ioctl_base_new();
    g_signal_connect(_base, "handle-ioctl", G_CALLBACK(&UsbdevfsHandler::on_ioctl), this);
  }
  ~UsbdevfsHandler() {
    for (UMockdevIoctlData* urb : _flying) {
      g_object_unref(urb);
    }
    for (UMockdevIoctlData* urb : _done) {
      g_object_unref(urb);
    }
    g_object_unref(_base);
  }
  UMockdevIoctlBase* base() { return _base; }

 private:
  static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<UsbdevfsHandler*>(self)->handle(client);
  }

  gboolean handle(UMockdevIoctlClient* client) {
    std::lock_guard lock(_mutex);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        g_autoptr(UMockdevIoctlData) caps = umockdev_ioctl_data_resolve(arg, 0, 4, nullptr);
        const guint32 value = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_ZERO_PACKET |
                              USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        std::memcpy(caps->data, &value, 4);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE: {
        g_autoptr(UMockdevIoctlData) number = umockdev_ioctl_data_resolve(arg, 0, 4, nullptr);
        unsigned value = 0;
        std::memcpy(&value, number->data, 4);
        const UsbError error = _served.claim(static_cast<std::uint8_t>(value));
        umockdev_ioctl_client_complete(client, error == UsbError::none ? 0 : -1, errno_of(error));
        return TRUE;
      }
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESET:
      case USBDEVFS_RESETEP:
        umockdev_ioctl_client_complete(client, _served.gone() ? -1 : 0,
                                       _served.gone() ? ENODEV : 0);
        return TRUE;
      case USBDEVFS_SUBMITURB:
        submit(client, arg);
        return TRUE;
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        if (_done.empty()) {
          umockdev_ioctl_client_complete(client, -1, EAGAIN);
          return TRUE;
        }
        UMockdevIoctlData* urb = _done.front();
        _done.pop_front();
        g_autoptr(UMockdevIoctlData) slot =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
        umockdev_ioctl_data_set_ptr(slot, 0, urb);
        g_object_unref(urb);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_DISCARDURB: {
        const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
        const auto it = std::find_if(_flying.begin(), _flying.end(), [&](UMockdevIoctlData* u) {
          return u->client_addr == address;
        });
        if (it == _flying.end()) {
          umockdev_ioctl_client_complete(client, -1, EINVAL);
          return TRUE;
        }
        reinterpret_cast<usbdevfs_urb*>((*it)->data)->status = -ENOENT;
        _done.push_back(*it);
        _flying.erase(it);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      default:
        return FALSE;
    }
  }

  static int errno_of(UsbError error) {
    switch (error) {
      case UsbError::none:
        return 0;
      case UsbError::busy:
        return EBUSY;
      case UsbError::access:
        return EACCES;
      case UsbError::gone:
        return ENODEV;
      case UsbError::stall:
        return EPIPE;
      default:
        return EIO;
    }
  }

  void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* urb_data =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    const bool was_gone = _served.gone();
    g_autoptr(UMockdevIoctlData) buffer =
        urb->buffer_length > 0
            ? umockdev_ioctl_data_resolve(urb_data, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                          static_cast<gsize>(urb->buffer_length), nullptr)
            : nullptr;
    std::span<std::uint8_t> bytes;
    if (buffer) {
      bytes = {buffer->data, static_cast<std::size_t>(buffer->data_len)};
    }
    UsbTransfer done;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
      const std::uint8_t* setup = bytes.data();
      done =
          _served.control(setup[0], setup[1], static_cast<std::uint16_t>(setup[2] | setup[3] << 8),
                          static_cast<std::uint16_t>(setup[4] | setup[5] << 8),
                          bytes.subspan(8, static_cast<std::size_t>(setup[6] | setup[7] << 8)));
    } else if (urb->endpoint & 0x80) {
      done = _served.in(urb->endpoint, bytes);
    } else {
      done = _served.out(urb->endpoint, bytes);
    }
    if (was_gone) {
      g_object_unref(urb_data);
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    if (done.error == UsbError::timeout) {
      _flying.push_back(urb_data);  // never answered
      return;
    }
    urb->actual_length = static_cast<int>(done.length);
    urb->status = done.error == UsbError::none    ? 0
                  : done.error == UsbError::stall ? -EPIPE
                  : done.error == UsbError::gone  ? -ESHUTDOWN
                                                  : -EPROTO;
    _done.push_back(urb_data);
  }

  Served _served;
  UMockdevIoctlBase* _base = nullptr;
  std::mutex _mutex;
  std::deque<UMockdevIoctlData*> _flying, _done;
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::string sysfs_name(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
  return ports.empty() ? "usb" + std::to_string(bus) : usb_location(bus, ports);
}

// A hub's descriptors: class 9 with its interrupt endpoint.
std::vector<std::uint8_t> hub_descriptors() {
  return {18, 1, 0x00, 0x02, 9, 0,  1, 64, 0x6B, 0x1D, 0x02, 0x00, 0x00, 0x01, 0,
          0,  0, 1,    9,    2, 25, 0, 1,  1,    0,    0xE0, 0,    9,    4,    0,
          0,  1, 9,    0,    0, 0,  7, 5,  0x81, 3,    4,    0,    12};
}

class UmockdevUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    _testbed = umockdev_testbed_new();
    ASSERT_TRUE(umockdev_in_mock_environment()) << "the umockdev preload is not linked in";
    add_device(1, {}, 1, hub_descriptors(), nullptr);
    add_device(1, {1}, 2, hub_descriptors(), nullptr);
  }
  void TearDown() override {
    _usb.reset();
    g_object_unref(_testbed);
    _handlers.clear();
  }

  void add_device(std::uint8_t bus, const std::vector<std::uint8_t>& ports, std::uint8_t address,
                  const std::vector<std::uint8_t>& descriptors, UsbdevfsHandler* handler) {
    char node[32];
    std::snprintf(node, sizeof node, "bus/usb/%03u/%03u", bus, address);
    std::string path = "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus);
    for (std::size_t depth = 1; depth <= ports.size(); ++depth) {
      path += "/" + sysfs_name(bus, {ports.begin(), ports.begin() + depth});
    }
    if (handler) {
      ASSERT_TRUE(umockdev_testbed_attach_ioctl(_testbed, (std::string("/dev/") + node).c_str(),
                                                handler->base(), nullptr));
    }
    const std::string record =
        "P: " + path + "\nN: " + node + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" +
        "E: DEVNAME=/dev/" + node + "\nE: BUSNUM=" + std::to_string(bus) +
        "\nE: DEVNUM=" + std::to_string(address) + "\nA: busnum=" + std::to_string(bus) +
        "\\n\nA: devnum=" + std::to_string(address) +
        "\\n\nA: bConfigurationValue=1\\n\nA: speed=12\\n\nH: descriptors=" + hex(descriptors) +
        "\n";
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(_testbed, record.c_str(), &error))
        << (error ? error->message : "");
  }

  void plug(SimBootRom& rom) {
    _handlers.push_back(std::make_unique<UsbdevfsHandler>(Served{
        [&rom](std::uint8_t n) { return rom.claim(n); },
        [&rom](std::uint8_t ep, std::span<const std::uint8_t> d) { return rom.bulk_out(ep, d); },
        [&rom](std::uint8_t ep, std::span<std::uint8_t> d) { return rom.bulk_in(ep, d); },
        [&rom](std::uint8_t t, std::uint8_t r, std::uint16_t v, std::uint16_t i,
               std::span<std::uint8_t> d) { return rom.control(t, r, v, i, d); },
        [&rom] { return rom.gone; }}));
    add_device(rom.bus, rom.port_path, rom.address, rom.descriptors(), _handlers.back().get());
  }
  void plug(SimSerialBoard& board) {
    _handlers.push_back(std::make_unique<UsbdevfsHandler>(
        Served{[](std::uint8_t) { return UsbError::none; },
               [](std::uint8_t, std::span<const std::uint8_t>) {
                 return UsbTransfer{UsbError::timeout, 0};
               },
               [](std::uint8_t, std::span<std::uint8_t>) {
                 return UsbTransfer{UsbError::timeout, 0};
               },
               [&board](std::uint8_t t, std::uint8_t r, std::uint16_t v, std::uint16_t i,
                        std::span<std::uint8_t> d) { return board.control(t, r, v, i, d); },
               [] { return false; }}));
    add_device(board.bus, board.port_path, board.address, board.descriptors(),
               _handlers.back().get());
  }

  // The libusb context starts after the devices are in place.
  UsbFacility& usb() {
    if (!_usb) {
      _usb = make_libusb_facility();
    }
    return *_usb;
  }

  BootRom only_rom() {
    const auto roms = list_boot_roms(usb());
    EXPECT_EQ(roms.size(), 1u);
    return roms.empty() ? BootRom{} : roms[0];
  }

  UMockdevTestbed* _testbed = nullptr;
  std::vector<std::unique_ptr<UsbdevfsHandler>> _handlers;
  std::unique_ptr<UsbFacility> _usb;
};

const std::set<std::uint32_t> kRp2040{RP2040_FAMILY_ID};

TEST_F(UmockdevUsb, ListsTheBootRomWithLocationPidAndSerial) {
  SimBootRom rom(Chip::rp2040);
  plug(rom);
  const BootRom found = only_rom();
  EXPECT_EQ(found.location, "1-1.2");
  EXPECT_EQ(found.pid, 0x0003);
  EXPECT_EQ(found.chip, Chip::rp2040);
  EXPECT_EQ(found.serial, "E6614C311B4A8F21");
  EXPECT_TRUE(found.has_picoboot);
}

TEST_F(UmockdevUsb, WritesReadsBackAndReboots) {
  SimBootRom rom(Chip::rp2040);
  plug(rom);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = {{kFlash, 0x11000},
                                                                       {kFlash + 0x30000, 0x300}};
  const auto result =
      flash_over_usb(usb(), only_rom(), make_uf2_ranges(RP2040_FAMILY_ID, ranges), kRp2040);
  ASSERT_EQ(result.kind, Kind::ok) << result.reason;
  EXPECT_EQ(result.bytes_written, 0x11300u);
  for (const auto& [address, size] : ranges) {
    for (std::uint32_t at = address; at < address + size; at += 97) {
      ASSERT_EQ(rom.flash_at(at), testing::image_byte(at)) << std::hex << at;
    }
  }
  EXPECT_EQ(rom.flash_at(kFlash + 0x11000), 0xFF);
  ASSERT_TRUE(rom.reboot.has_value());
  EXPECT_EQ(rom.reboot->id, 0x02);
}

TEST_F(UmockdevUsb, AOneByteReadBackDifferenceFailsWithoutReboot) {
  SimBootRom rom(Chip::rp2040);
  rom.corrupt_read_at = kFlash + 0x2345;
  plug(rom);
  const auto result = flash_over_usb(
      usb(), only_rom(), make_uf2_ranges(RP2040_FAMILY_ID, {{kFlash, 0x4000}}), kRp2040);
  EXPECT_EQ(result.kind, Kind::verify_failed);
  EXPECT_EQ(result.address, kFlash + 0x2345);
  EXPECT_FALSE(rom.reboot.has_value());
}

TEST_F(UmockdevUsb, ABusyInterfaceIsUnavailable) {
  SimBootRom rom(Chip::rp2040);
  rom.claim_error = UsbError::busy;
  plug(rom);
  const auto result = flash_over_usb(usb(), only_rom(),
                                     make_uf2_ranges(RP2040_FAMILY_ID, {{kFlash, 0x100}}), kRp2040);
  EXPECT_EQ(result.kind, Kind::unavailable);
  EXPECT_EQ(result.reason, "the interface is busy (used by another program or driver)");
  EXPECT_TRUE(rom.commands.empty());
}

TEST_F(UmockdevUsb, TheDeviceGoingAwayMidWriteFails) {
  SimBootRom rom(Chip::rp2040);
  rom.vanish_after_written = 0x2800;
  plug(rom);
  const auto result = flash_over_usb(
      usb(), only_rom(), make_uf2_ranges(RP2040_FAMILY_ID, {{kFlash, 0x8000}}), kRp2040);
  EXPECT_EQ(result.kind, Kind::usb_failed);
  EXPECT_EQ(result.reason, "the device was disconnected");
  ASSERT_FALSE(rom.requests_while_gone.empty());
  EXPECT_EQ(rom.requests_while_gone.back(), 0x41);  // INTERFACE_RESET, attempted
}

TEST_F(UmockdevUsb, AnUnansweredAcknowledgementTimesOut) {
  SimBootRom rom(Chip::rp2040);
  rom.hang_on = 0x01;  // EXCLUSIVE_ACCESS
  plug(rom);
  const auto result = flash_over_usb(usb(), only_rom(),
                                     make_uf2_ranges(RP2040_FAMILY_ID, {{kFlash, 0x100}}), kRp2040);
  EXPECT_EQ(result.kind, Kind::usb_failed);
  EXPECT_EQ(result.reason, "USB transfer timed out");
  EXPECT_TRUE(rom.erases.empty());
}

TEST_F(UmockdevUsb, WritesAnRp2350) {
  SimBootRom rom(Chip::rp2350);
  // Old firmware there: an erase the chip ignored would leave it showing.
  std::fill_n(rom.flash.begin(), 0x2000, 0x00);
  plug(rom);
  const BootRom found = only_rom();
  EXPECT_EQ(found.pid, 0x000F);
  EXPECT_EQ(found.chip, Chip::rp2350);
  const std::set<std::uint32_t> families(RP2350_FAMILY_IDS.begin(), RP2350_FAMILY_IDS.end());
  const auto result = flash_over_usb(
      usb(), found, make_uf2_ranges(testing::RP2350_ARM_S_FAMILY, {{kFlash, 0x2000}}), families);
  ASSERT_EQ(result.kind, Kind::ok) << result.reason;
  EXPECT_EQ(rom.flash_at(kFlash + 0x1FFF), testing::image_byte(kFlash + 0x1FFF));
  ASSERT_TRUE(rom.reboot.has_value());
  EXPECT_EQ(rom.reboot->id, 0x0A);
}

TEST_F(UmockdevUsb, TheResetInterfaceSendsTheBoardToBootsel) {
  SimSerialBoard board;
  plug(board);
  const auto found = list_reset_interfaces(usb());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].location, "1-3");
  EXPECT_EQ(found[0].serial, "DE6250A4D3412B2C");
  EXPECT_EQ(request_bootsel(usb(), found[0]), "");
  EXPECT_TRUE(board.in_bootsel);
  ASSERT_FALSE(board.requests.empty());
  EXPECT_EQ(board.requests.back().type, 0x21);
  EXPECT_EQ(board.requests.back().index, 2);
}

}  // namespace
}  // namespace ovu
