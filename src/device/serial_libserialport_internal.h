#pragma once

// Parts of the libserialport layer that can be tested without a device.
// Only that layer and its tests include this.

#include <functional>
#include <vector>

#include "clock.h"
#include "device/serial_port.h"

struct sp_port;

namespace ovu::libserialport {

// The ports of a list from sp_list_ports. A null list is an empty listing:
// libserialport 0.1.1 returns one with SP_OK when a port vanishes while it
// lists.
std::vector<SerialPortListing> listings_of(sp_port** list);

// Asks `bytes_waiting` (bytes not yet sent; it throws on failure) every
// millisecond until it says 0, for at most `timeout_s`. Returns whether
// everything was sent in time.
bool wait_until_sent(const std::function<int()>& bytes_waiting, double timeout_s, Clock& clock);

}  // namespace ovu::libserialport
