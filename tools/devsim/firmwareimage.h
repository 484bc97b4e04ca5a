// Firmware images for trying the update: the tests' and benchmarks' files and
// what a device holds once it has received one.
#ifndef FIRMWAREIMAGE_H
#define FIRMWAREIMAGE_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// size bytes of repeatable noise: the same seed gives the same image.
QByteArray randomImage(qint64 size, quint32 seed);

// What the device receives for file: its bytes, then 0xFF (erased flash) up
// to a whole number of 4-byte packets.
QByteArray paddedImage(const QByteArray &file);

// Writes image to path (created or replaced), whole and flushed; false when
// it could not be.
bool writeImageFile(const QString &path, const QByteArray &image);

// The least time file takes on a 57600-baud line: every 4-byte round is a
// request and a packet of 10 bytes each at least.
double wireSeconds(qint64 fileSize);

#endif // FIRMWAREIMAGE_H
