#include "sync/encoding.h"

#include <zlib.h>

#include <algorithm>
#include <optional>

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

lib::Result<EncodedBody> gzip_document(std::string bytes, std::optional<std::string> plain_hash)
{
    EncodedBody body;
    // The compressed stream is only used when strictly shorter, so it never
    // needs more room than the document less one byte.
    std::string packed;
    bool shorter = false;
    if (bytes.size() > 1) {
        z_stream stream {};
        // 15 window bits + 16: a gzip wrapper with a bare header (no name, time 0).
        int code = deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        if (code != Z_OK)
            return lib::fail(ErrorKind::io, "Could not compress the document: " + zlib_text(stream, code));
        std::optional<std::string> failure;
        // Written in place, never zero-filled first.
        packed.resize_and_overwrite(bytes.size() - 1, [&](char* out, std::size_t room) {
            std::size_t in_at = 0, out_at = 0;
            while (true) {
                const std::size_t in_now = std::min(kSlice, bytes.size() - in_at);
                const std::size_t out_now = std::min(kSlice, room - out_at);
                stream.next_in = reinterpret_cast<Bytef*>(bytes.data() + in_at);
                stream.avail_in = static_cast<uInt>(in_now);
                stream.next_out = reinterpret_cast<Bytef*>(out + out_at);
                stream.avail_out = static_cast<uInt>(out_now);
                const bool last = in_at + in_now == bytes.size();
                const int step = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
                in_at += in_now - stream.avail_in;
                out_at += out_now - stream.avail_out;
                if (step == Z_STREAM_END) {
                    shorter = true;
                    return out_at;
                }
                if (step == Z_BUF_ERROR || (step == Z_OK && out_at == room)) return std::size_t {0}; // not shorter
                if (step != Z_OK) {
                    failure = zlib_text(stream, step);
                    return std::size_t {0};
                }
            }
        });
        deflateEnd(&stream);
        if (failure) return lib::fail(ErrorKind::io, "Could not compress the document: " + *failure);
    }
    if (shorter) {
        body.bytes = std::move(packed);
        body.content_encoding = "gzip";
        body.content_hash = platform::sha256_hex(body.bytes);
    } else {
        body.bytes = std::move(bytes);
        body.content_encoding = "identity";
        body.content_hash = plain_hash ? std::move(*plain_hash) : platform::sha256_hex(body.bytes);
    }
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
    // The trailer's length (modulo 2^32) sizes the first buffer, one byte more
    // so a stream of that length ends before it is full; it is only a hint.
    std::size_t hint = 0;
    if (body.size() >= 18)
        for (int i = 0; i < 4; ++i)
            hint |= static_cast<std::size_t>(static_cast<unsigned char>(body[body.size() - 4 + i])) << (8 * i);
    std::size_t capacity = std::min(kLimit, std::max<std::size_t>(hint + 1, 64 * 1024));
    std::string out;
    std::size_t in_at = 0, out_at = 0;
    std::optional<std::string> failure;
    bool ended = false;
    while (!ended && !failure) {
        if (out_at == capacity) {
            if (capacity == kLimit) {
                failure = "This document decompresses past the size Cloud Sync supports";
                break;
            }
            capacity = std::min(kLimit, capacity * 2);
        }
        // Inflated in place, never zero-filled first; what is there stays.
        out.resize_and_overwrite(capacity, [&](char* data, std::size_t room) {
            while (out_at < room) {
                const std::size_t in_now = std::min(kSlice, body.size() - in_at);
                const std::size_t out_now = std::min(kSlice, room - out_at);
                stream.next_in = reinterpret_cast<Bytef*>(body.data() + in_at);
                stream.avail_in = static_cast<uInt>(in_now);
                stream.next_out = reinterpret_cast<Bytef*>(data + out_at);
                stream.avail_out = static_cast<uInt>(out_now);
                code = inflate(&stream, Z_NO_FLUSH);
                in_at += in_now - stream.avail_in;
                out_at += out_now - stream.avail_out;
                if (code == Z_STREAM_END) {
                    ended = true;
                    break;
                }
                if (code == Z_OK) continue;
                if (code == Z_BUF_ERROR && in_at == body.size() && out_at < room) {
                    failure = "Could not decompress the document: unexpected end of the stream";
                    break;
                }
                if (code == Z_BUF_ERROR) continue;
                failure = "Could not decompress the document: " + zlib_text(stream, code);
                break;
            }
            return out_at;
        });
    }
    if (failure) {
        inflateEnd(&stream);
        return lib::fail(ErrorKind::parse, std::move(*failure));
    }
    inflateEnd(&stream);
    if (out_at > kMaxDocumentBytes)
        return lib::fail(ErrorKind::parse, "This document decompresses past the size Cloud Sync supports");
    return out;
}

} // namespace cloud_sync
