/*
 * Makes, pads and stores firmware images and bounds their transfer time, counting in the 4-byte
 * packets the device asks for.
 */
#include "firmwareimage.h"

#include "messages.h"

#include <QFile>
#include <QRandomGenerator>

using namespace vorby;

QByteArray randomImage(qint64 size, quint32 seed)
{
    QByteArray image(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (char &c : image)
        c = char(rng.bounded(256));
    return image;
}

bool writeImageFile(const QString &path, const QByteArray &image)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(image) == image.size() && file.flush();
}

double wireSeconds(qint64 fileSize)
{
    // Rounds up, as a partial packet costs a full round: 5 bytes take (5 + 3) / 4 = 2.
    const qint64 rounds = (fileSize + kGroupSize - 1) / kGroupSize;
    return double(rounds) * kRoundWireMs / 1000.0;
}

QByteArray paddedImage(const QByteArray &file)
{
    // The outer modulo keeps whole images unpadded: 10 bytes gain 2, but 8 gain 4 % 4 = 0.
    return file + QByteArray((kGroupSize - file.size() % kGroupSize) % kGroupSize, char(kErased));
}
