// Gzip stages of the common library's byte streams (zlib): one-shot compression of a
// buffer into one gzip member, and an incremental uncompressor of a stream made of any
// number of consecutive gzip members, which hands its output on in bounded pieces so
// that the next stage can refuse a decompression bomb before it is ever held whole.
// Value objects for one stream in one thread at a time.
#pragma once

#include <QtCore/QByteArray>

#include <functional>
#include <memory>

namespace WmGzip {

// One gzip member holding the data.
QByteArray compress(const QByteArray& data);

} // namespace WmGzip

class WmGzipUncompressor
{
public:
    // Receives each piece of output (at most kOutputPieceBytes); false stops the stream.
    using OutputHandler = std::function<bool(const QByteArray& piece)>;
    static constexpr int kOutputPieceBytes = 64 * 1024;

    explicit WmGzipUncompressor(OutputHandler handler);
    ~WmGzipUncompressor();

    WmGzipUncompressor(const WmGzipUncompressor&) = delete;
    WmGzipUncompressor& operator=(const WmGzipUncompressor&) = delete;

    // False on corrupt input or when the handler refused a piece; the stream is done then.
    bool processData(const QByteArray& data);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
