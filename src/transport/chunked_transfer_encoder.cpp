/*
 * Builds the chunk in one buffer: a size field of zeros is filled in from the right by
 * toFormattedHex(), then the extensions, length and data are appended in wire order.
 */
#include "chunked_transfer_encoder.h"

#include <QtCore/QtEndian>

namespace ec2 {

void toFormattedHex(char* lastByte, quint32 value)
{
    static const char kDigits[] = "0123456789ABCDEF";
    for (; value != 0; value >>= 4)
        *lastByte-- = kDigits[value & 0xF];
}

QByteArray WmChunkedTransferEncoder::serializedTransaction(const QByteArray& data,
    const QList<QPair<QByteArray, QByteArray>>& extensions)
{
    const int n = data.size();
    // The exact frame size, so the output is allocated once.
    int reserve = 16 + n;
    // The 16 covers 8 size digits, two CR LF pairs and 4 length bytes; a value adds 3 for the
    // equals sign and two quotes.
    for (const auto& extension: extensions)
        reserve += 1 + extension.first.size() + (extension.second.isEmpty() ? 0 : 3 + extension.second.size());

    QByteArray frame;
    frame.reserve(reserve);
    frame.append("00000000", 8);
    // Offset 7 is the field's last digit: 300 bytes of data give 304, written as 00000130.
    toFormattedHex(frame.data() + 7, quint32(n) + 4);
    for (const auto& extension: extensions)
    {
        frame.append(';');
        frame.append(extension.first);
        if (extension.second.isEmpty())
            continue;
        frame.append("=\"", 2);
        frame.append(extension.second);
        frame.append('"');
    }
    frame.append("\r\n", 2);
    char length[4];
    qToBigEndian(quint32(n), length);
    frame.append(length, 4);
    frame.append(data);
    frame.append("\r\n", 2);
    return frame;
}

} // namespace ec2
