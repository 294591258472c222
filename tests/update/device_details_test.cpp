// The device description shown before an update.
#include "update/device_details.h"

#include <gtest/gtest.h>

#include "support/qt_printers.h"

namespace ovu {
namespace {

struct DetailsCase {
  const char* name;
  PortInfo port;
  const char* details;
};

std::ostream& operator<<(std::ostream& os, const DetailsCase& c) {
  return os << c.name;
}

class DeviceDetails : public ::testing::TestWithParam<DetailsCase> {};

TEST_P(DeviceDetails, Describe) {
  EXPECT_EQ(_format_device_details(GetParam().port, "COM5", EXPECTED_VID_PID),
            QString::fromUtf8(GetParam().details));
}

PortInfo port(std::optional<std::uint16_t> vid, std::optional<std::uint16_t> pid, QString manu,
              QString prod, QString sn) {
  return {"COM5", vid, pid, manu, prod, sn, "label", false};
}

INSTANTIATE_TEST_SUITE_P(
    Ports, DeviceDetails,
    ::testing::Values(
        DetailsCase{"known_identity_wins_over_product",
                    port(0x2E8A, 0x000A, "Raspberry Pi", "Board CDC", "E660583883692D2F"),
                    "Port: COM5\nDevice: Raspberry Pi Pico\nVID:PID: 2E8A:000A\n"
                    "Manufacturer: Raspberry Pi\nSerial: \u20262D2F"},
        DetailsCase{"usb_serial_product_is_generic",
                    port(0x1A86, 0x7523, "wch.cn", "USB Serial", ""),
                    "Port: COM5\nDevice: Serial device\nVID:PID: 1A86:7523\nManufacturer: wch.cn"},
        DetailsCase{"usb_serial_any_case", port(0x0403, 0x6001, "", "usb SERIAL Port (COM5)", ""),
                    "Port: COM5\nDevice: Serial device\nVID:PID: 0403:6001"},
        DetailsCase{"known_identity_with_generic_product",
                    port(0x2E8A, 0x7A31, "", "USB Serial Device", ""),
                    "Port: COM5\nDevice: OpenVORN Filter Wheel\nVID:PID: 2E8A:7A31"},
        DetailsCase{
            "microsoft_manufacturer_left_out", port(0x2E8A, 0x0005, "MICROSOFT", "", "AB"),
            "Port: COM5\nDevice: Raspberry Pi Pico W\nVID:PID: 2E8A:0005\nSerial: \u2026AB"},
        DetailsCase{
            "microsoft_not_as_part_of_a_name",
            port(0x045E, 0x0001, "Microsoft Corp.", "Gadget", ""),
            "Port: COM5\nDevice: Gadget\nVID:PID: 045E:0001\nManufacturer: Microsoft Corp."},
        DetailsCase{"no_usb_ids", port(std::nullopt, std::nullopt, "", "", ""),
                    "Port: COM5\nDevice: Serial device"},
        DetailsCase{"only_vid", port(0x2E8A, std::nullopt, " Maker ", " Thing ", " 123456789 "),
                    "Port: COM5\nDevice: Thing\nManufacturer: Maker\nSerial: \u20266789"},
        DetailsCase{"small_ids_zero_padded", port(0x0001, 0x00AB, "", "", ""),
                    "Port: COM5\nDevice: Serial device\nVID:PID: 0001:00AB"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovu
