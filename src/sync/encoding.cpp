#include "sync/encoding.h"

#include <zlib.h>

#include <algorithm>

#include "platform/sha256.h"

namespace cloud_sync {

namespace {

using lib::ErrorKind;

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string zlib_text(const z_stream& stream, int code)
{
    if (stream.msg) return stream.msg;
    return zError(code);
}

// Deflate in slices: zlib counts in 32-bit units.
constexpr std::size_t kSlice = 1u << 30;

} // namespace

lib::Result<EncodedBody> gzip_document(std::string bytes)
{
    EncodedBody body;
    // The compressed stream is only used when strictly shorter, so it never
    // needs more room than the document less one byte.
    std::string packed(bytes.empty() ? 0 : bytes.size() - 1, '\0');
    bool shorter = false;
    if (!packed.empty()) {
        z_stream stream {};
        // 15 window bits + 16: a gzip wrapper with a bare header (no name, time 0).
        int code = deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        if (code != Z_OK)
            return lib::fail(ErrorKind::io, "Could not compress the document: " + zlib_text(stream, code));
        std::size_t in_at = 0, out_at = 0;
        while (true) {
            const std::size_t in_now = std::min(kSlice, bytes.size() - in_at);
            const std::size_t out_now = std::min(kSlice, packed.size() - out_at);
            stream.next_in = reinterpret_cast<Bytef*>(bytes.data() + in_at);
            stream.avail_in = static_cast<uInt>(in_now);
            stream.next_out = reinterpret_cast<Bytef*>(packed.data() + out_at);
            stream.avail_out = static_cast<uInt>(out_now);
            const bool last = in_at + in_now == bytes.size();
            code = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            in_at += in_now - stream.avail_in;
            out_at += out_now - stream.avail_out;
            if (code == Z_STREAM_END) {
                shorter = true;
                break;
            }
            if (code == Z_BUF_ERROR || (code == Z_OK && out_at == packed.size())) break; // no room: not shorter
            if (code != Z_OK) {
                const std::string text = zlib_text(stream, code);
                deflateEnd(&stream);
                return lib::fail(ErrorKind::io, "Could not compress the document: " + text);
            }
        }
        deflateEnd(&stream);
        if (shorter) packed.resize(out_at);
    }
    if (shorter) {
        body.bytes = std::move(packed);
        body.content_encoding = "gzip";
    } else {
        body.bytes = std::move(bytes);
        body.content_encoding = "identity";
    }
    body.content_hash = platform::sha256_hex(body.bytes);
    return body;
}

lib::Result<std::string> decode_document(std::string body, std::string_view content_encoding)
{
    const std::string name = lower_ascii(content_encoding);
    if (name.empty() || name == "identity") return body;
    if (name != "gzip")
        return lib::fail(ErrorKind::parse,
            "This document was stored with an encoding this version cannot read (" + std::string(content_encoding)
                + ")");
    // Read through a limit one byte past the largest document.
    constexpr std::size_t kLimit = kMaxDocumentBytes + 1;
    z_stream stream {};
    int code = inflateInit2(&stream, 15 + 16);
    if (code != Z_OK)
        return lib::fail(ErrorKind::parse, "Could not decompress the document: " + zlib_text(stream, code));
    std::string out;
    out.resize(std::min<std::size_t>(kLimit, std::max<std::size_t>(body.size() * 4, 64 * 1024)));
    std::size_t in_at = 0, out_at = 0;
    auto failed = [&](std::string message) -> lib::Result<std::string> {
        inflateEnd(&stream);
        return lib::fail(ErrorKind::parse, std::move(message));
    };
    while (true) {
        if (out_at == out.size()) {
            if (out.size() == kLimit) return failed("This document decompresses past the size Cloud Sync supports");
            out.resize(std::min(kLimit, out.size() * 2));
        }
        const std::size_t in_now = std::min(kSlice, body.size() - in_at);
        const std::size_t out_now = std::min(kSlice, out.size() - out_at);
        stream.next_in = reinterpret_cast<Bytef*>(body.data() + in_at);
        stream.avail_in = static_cast<uInt>(in_now);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + out_at);
        stream.avail_out = static_cast<uInt>(out_now);
        code = inflate(&stream, Z_NO_FLUSH);
        in_at += in_now - stream.avail_in;
        out_at += out_now - stream.avail_out;
        if (code == Z_STREAM_END) break;
        if (code == Z_OK) continue;
        if (code == Z_BUF_ERROR && in_at == body.size() && out_at < out.size())
            return failed("Could not decompress the document: unexpected end of the stream");
        if (code == Z_BUF_ERROR) continue;
        return failed("Could not decompress the document: " + zlib_text(stream, code));
    }
    inflateEnd(&stream);
    if (out_at > kMaxDocumentBytes)
        return lib::fail(ErrorKind::parse, "This document decompresses past the size Cloud Sync supports");
    out.resize(out_at);
    return out;
}

} // namespace cloud_sync
