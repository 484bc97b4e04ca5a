#include "clioptions.h"

// Windows names a serial port COMn, and keeps no other name of it.
const CliOptions::PortWords CliOptions::kPortWords = {
    "COM3",
    "COM3",
    "COM*",
    "and serial number",
};
