// Why the firmware file could not be read, kept as facts for the face that
// words them.
#ifndef FILEFAULT_H
#define FILEFAULT_H

#include <QString>

struct FileFault
{
    enum class Kind
    {
        none,
        shrank, // the file is shorter now than when it was opened
        system  // the system refused to open or read it
    };

    Kind kind = Kind::none;
    int error = 0;      // system: the error number (errno); 0 where Qt gave none
    QString systemText; // system: what the system said, in its own words

    bool operator==(const FileFault &other) const
    {
        return kind == other.kind && error == other.error && systemText == other.systemText;
    }
};

#endif // FILEFAULT_H
