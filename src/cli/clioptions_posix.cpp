#include "clioptions.h"

// udev's names: the kernel's tty, and the stable links by adapter.
const CliOptions::PortWords CliOptions::kPortWords = {
    "ttyUSB0",
    "ttyUSB0 or a full path",
    "/dev/serial/by-id/usb-FTDI*",
    "serial number and /dev/serial/by-id names",
};
