/*
 * Wraps zlib for gzip data in both directions. Compression runs in a single call on a buffer sized
 * for the worst case. Decompression keeps its zlib state between calls, so input may be cut
 * anywhere, and passes output to the handler through one reused buffer. Any error or refusal sets
 * a failed flag that is never cleared, and later calls return at once.
 */
#include "gzip_stream.h"

#include <zlib.h>

namespace {

// 16 + MAX_WBITS: the gzip wrapper, not raw zlib.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

} // namespace

namespace WmGzip {

QByteArray compress(const QByteArray& data)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    QByteArray out;
    // deflateBound needs the initialised stream and gives an upper limit for the compressed size,
    // which lets one deflate call with Z_FINISH complete the member.
    out.resize(int(deflateBound(&stream, uLong(data.size()))) + 32);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const qint64 produced = qint64(stream.total_out);
    deflateEnd(&stream);
    // Anything but Z_STREAM_END means an incomplete member. An empty result can only mean failure,
    // because even empty input compresses to a gzip header and trailer.
    if (result != Z_STREAM_END)
        return QByteArray();
    out.resize(int(produced));
    return out;
}

} // namespace WmGzip

struct WmGzipUncompressor::Private
{
    z_stream stream{};
    bool initialised = false;
    bool failed = false;
    OutputHandler handler;
};

WmGzipUncompressor::WmGzipUncompressor(OutputHandler handler): d(std::make_unique<Private>())
{
    d->handler = std::move(handler);
    // If zlib cannot be set up, the object still exists but starts as failed: processData then
    // returns false from the first call, and the destructor skips inflateEnd.
    d->initialised = inflateInit2(&d->stream, kGzipWindowBits) == Z_OK;
    d->failed = !d->initialised;
}

WmGzipUncompressor::~WmGzipUncompressor()
{
    if (d->initialised)
        inflateEnd(&d->stream);
}

bool WmGzipUncompressor::processData(const QByteArray& data)
{
    if (d->failed)
        return false;
    QByteArray piece(kOutputPieceBytes, Qt::Uninitialized);
    d->stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    d->stream.avail_in = uInt(data.size());
    // One round fills at most one piece, so a member that expands to 200000 bytes and arrives
    // whole in one call reaches the handler as three pieces of 65536 bytes and one of 3392.
    while (d->stream.avail_in > 0)
    {
        d->stream.next_out = reinterpret_cast<Bytef*>(piece.data());
        d->stream.avail_out = uInt(piece.size());
        const int result = inflate(&d->stream, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that no progress was possible with the present input and room; the
        // stream stays usable, so it is not treated as corruption.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
        {
            d->failed = true;
            return false;
        }
        const int produced = piece.size() - int(d->stream.avail_out);
        if (produced > 0 && !d->handler(piece.left(produced)))
        {
            d->failed = true;
            return false;
        }
        // The next member follows the end of this one directly.
        if (result == Z_STREAM_END && inflateReset(&d->stream) != Z_OK)
        {
            d->failed = true;
            return false;
        }
        if (result == Z_BUF_ERROR && produced == 0)
            break;
    }
    // Output held back inside zlib for lack of room.
    for (;;)
    {
        d->stream.next_out = reinterpret_cast<Bytef*>(piece.data());
        d->stream.avail_out = uInt(piece.size());
        const int result = inflate(&d->stream, Z_NO_FLUSH);
        const int produced = piece.size() - int(d->stream.avail_out);
        // A call that writes nothing shows that zlib holds no more output, so further progress
        // needs the next input.
        if (produced == 0)
            break;
        if (!d->handler(piece.left(produced)))
        {
            d->failed = true;
            return false;
        }
        if (result == Z_STREAM_END && inflateReset(&d->stream) != Z_OK)
        {
            d->failed = true;
            return false;
        }
    }
    return true;
}
