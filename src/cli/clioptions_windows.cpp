#include "clioptions.h"

// Windows names a serial port COMn, and keeps no other name of it.
const CliOptions::PortWords CliOptions::kPortWords = {
    "COM3",              // name
    "COM3",              // nameOrPath
    "name",              // watched
    "COM*",              // watchExample
    "and serial number", // listed
};
