#include "clioptions.h"

// udev's names: the kernel's tty, and the stable links by adapter.
const CliOptions::PortWords CliOptions::kPortWords = {
    "ttyUSB0",                                   // name
    "ttyUSB0 or a full path",                    // nameOrPath
    "path",                                      // watched
    "/dev/serial/by-id/usb-FTDI*",               // watchExample
    "serial number and /dev/serial/by-id names", // listed
};
