#include "sync/encoding.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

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

// A document this large is compressed in pieces on several threads at once:
// a single deflate stream of an incompressible document costs several times
// what sending it does, only to learn that it does not pay off.
constexpr std::size_t kPieceBytes = 1u << 20;
constexpr std::size_t kParallelFrom = 4 * kPieceBytes;
// What deflate may refer back to: the piece before primes each piece.
constexpr std::size_t kWindowBytes = 32 * 1024;

// The stream as one deflate call would make it; nullopt when not shorter than the document.
lib::Result<std::optional<std::string>> deflate_whole(const std::string& bytes)
{
    z_stream stream {};
    // 15 window bits + 16: a gzip wrapper with a bare header (no name, time 0).
    int code = deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) return lib::fail(ErrorKind::io, "Could not compress the document: " + zlib_text(stream, code));
    std::optional<std::string> failure;
    bool shorter = false;
    // Only used when strictly shorter, so it never needs more room than the
    // document less one byte; written in place, never zero-filled first.
    std::string packed;
    packed.resize_and_overwrite(bytes.size() - 1, [&](char* out, std::size_t room) {
        std::size_t in_at = 0, out_at = 0;
        while (true) {
            const std::size_t in_now = std::min(kSlice, bytes.size() - in_at);
            const std::size_t out_now = std::min(kSlice, room - out_at);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + in_at));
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
    if (!shorter) return std::optional<std::string>();
    return std::optional<std::string>(std::move(packed));
}

// The header zlib writes for level 6 on this system: no name, time 0.
constexpr std::array<char, 10> kGzipHeader = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};

// One piece as raw deflate into `out` (at most `room` bytes), primed with the
// window before it and ending on a byte boundary (the last one with the final
// block), so that the pieces join into one stream. Answers the length written.
std::expected<std::size_t, std::string> deflate_piece(
    z_stream& stream, std::string_view all, std::size_t at, char* out, std::size_t room)
{
    const std::size_t size = std::min(kPieceBytes, all.size() - at);
    const bool last = at + size == all.size();
    if (const int code = deflateReset(&stream); code != Z_OK) return std::unexpected(zlib_text(stream, code));
    if (at > 0) {
        const std::size_t window = std::min(kWindowBytes, at);
        const int code = deflateSetDictionary(
            &stream, reinterpret_cast<const Bytef*>(all.data() + at - window), static_cast<uInt>(window));
        if (code != Z_OK) return std::unexpected(zlib_text(stream, code));
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(all.data() + at));
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = reinterpret_cast<Bytef*>(out);
    stream.avail_out = static_cast<uInt>(room);
    const int code = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (code != Z_OK && code != Z_STREAM_END) return std::unexpected(zlib_text(stream, code));
    // Room left over proves the flush completed.
    if (code != (last ? Z_STREAM_END : Z_OK) || stream.avail_in != 0 || stream.avail_out == 0)
        return std::unexpected(std::string("the compressed piece did not fit"));
    return room - stream.avail_out;
}

// Runs `step` for every piece index on `threads` threads, each with a raw
// deflate state and scratch room of its own; the first failure stops the rest.
using PieceStep = std::function<std::optional<std::string>(z_stream&, char* scratch, std::size_t piece)>;
std::optional<std::string> for_each_piece(std::size_t count, unsigned threads, std::size_t room, const PieceStep& step)
{
    std::atomic<std::size_t> next {0};
    std::mutex failed_mutex;
    std::optional<std::string> failure;
    auto work = [&] {
        z_stream stream {};
        const int code = deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::optional<std::string> error;
        if (code != Z_OK) error = zlib_text(stream, code);
        std::string scratch;
        scratch.resize_and_overwrite(room, [](char*, std::size_t size) { return size; });
        for (std::size_t i; !error && (i = next.fetch_add(1)) < count;)
            error = step(stream, scratch.data(), i);
        if (code == Z_OK) deflateEnd(&stream);
        if (error) {
            next = count;
            std::lock_guard lock(failed_mutex);
            if (!failure) failure = std::move(error);
        }
    };
    std::vector<std::jthread> helpers;
    try {
        for (unsigned t = 1; t < threads; ++t)
            helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // No more threads to be had: the ones running and this one share the pieces.
    }
    work();
    helpers.clear();
    return failure;
}

// The gzip stream made piece by piece on several threads. A piece that came
// out shorter than itself is kept; one that did not is only measured, and made
// again in the rare case that the whole stream is still shorter, so that an
// incompressible document never holds a second copy of itself.
lib::Result<std::optional<std::string>> deflate_in_pieces(const std::string& bytes, unsigned threads)
{
    const std::size_t count = (bytes.size() + kPieceBytes - 1) / kPieceBytes;
    auto piece_size = [&](std::size_t i) { return std::min(kPieceBytes, bytes.size() - i * kPieceBytes); };
    // Beyond the bound of a single finished stream: a sync marker of 5 bytes
    // and a few spare, so that no piece can run out of room.
    const std::size_t room = compressBound(static_cast<uLong>(kPieceBytes)) + 64;
    std::vector<std::size_t> lengths(count);
    std::vector<uLong> crcs(count);
    std::vector<std::string> kept(count);
    auto failure = for_each_piece(count, threads, room, [&](z_stream& stream, char* scratch, std::size_t i) {
        auto written = deflate_piece(stream, bytes, i * kPieceBytes, scratch, room);
        if (!written) return std::optional<std::string>(std::move(written.error()));
        lengths[i] = *written;
        if (*written < piece_size(i)) kept[i].assign(scratch, *written);
        return std::optional<std::string>();
    });
    if (failure) return lib::fail(ErrorKind::io, "Could not compress the document: " + *failure);

    std::vector<std::size_t> offsets(count);
    std::size_t total = kGzipHeader.size();
    for (std::size_t i = 0; i < count; ++i) {
        offsets[i] = total;
        total += lengths[i];
    }
    total += 8;
    if (total >= bytes.size()) return std::optional<std::string>();
    std::string packed;
    packed.resize_and_overwrite(total, [&](char* out, std::size_t size) {
        std::memcpy(out, kGzipHeader.data(), kGzipHeader.size());
        failure = for_each_piece(count, threads, room, [&](z_stream& stream, char* scratch, std::size_t i) {
            // Only a stream that is sent needs its checksum.
            crcs[i] = crc32(
                0L, reinterpret_cast<const Bytef*>(bytes.data() + i * kPieceBytes), static_cast<uInt>(piece_size(i)));
            if (lengths[i] < piece_size(i)) {
                std::memcpy(out + offsets[i], kept[i].data(), lengths[i]);
                std::string().swap(kept[i]);
                return std::optional<std::string>();
            }
            auto again = deflate_piece(stream, bytes, i * kPieceBytes, scratch, room);
            if (!again) return std::optional<std::string>(std::move(again.error()));
            if (*again != lengths[i]) return std::optional<std::string>("a piece came out differently the second time");
            std::memcpy(out + offsets[i], scratch, lengths[i]);
            return std::optional<std::string>();
        });
        uLong crc = crc32(0L, Z_NULL, 0);
        for (std::size_t i = 0; i < count; ++i)
            crc = crc32_combine(crc, crcs[i], static_cast<z_off_t>(piece_size(i)));
        std::size_t end = size - 8;
        for (const std::uint32_t value : {static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(bytes.size())})
            for (int i = 0; i < 4; ++i)
                out[end++] = static_cast<char>((value >> (8 * i)) & 0xFF);
        return size;
    });
    if (failure) return lib::fail(ErrorKind::io, "Could not compress the document: " + *failure);
    return std::optional<std::string>(std::move(packed));
}

} // namespace

lib::Result<EncodedBody> gzip_document(std::string bytes, std::optional<std::string> plain_hash)
{
    EncodedBody body;
    std::optional<std::string> packed;
    if (bytes.size() > 1) {
        // More threads than this gain little on a document of at most 50 pieces.
        const unsigned threads = std::min(8u, std::thread::hardware_concurrency());
        packed = bytes.size() >= kParallelFrom && threads > 1 ? KORVEL_TRY(deflate_in_pieces(bytes, threads))
                                                              : KORVEL_TRY(deflate_whole(bytes));
    }
    if (packed) {
        body.bytes = std::move(*packed);
        body.content_encoding = "gzip";
        body.content_hash = platform::sha256_hex(body.bytes);
    } else {
        body.bytes = std::move(bytes);
        body.content_encoding = "identity";
        body.content_hash = plain_hash ? std::move(*plain_hash) : platform::sha256_hex(body.bytes);
    }
    return body;
}

namespace {

lib::AppError unknown_encoding(std::string_view content_encoding)
{
    return lib::AppError::make(ErrorKind::parse,
        "This document was stored with an encoding this version cannot read (" + std::string(content_encoding) + ")");
}

lib::AppError past_the_limit()
{
    return lib::AppError::make(ErrorKind::parse, "This document decompresses past the size Cloud Sync supports");
}

} // namespace

struct DocumentDecoder::Inflater {
    z_stream stream {};
    bool ended = false;
    std::optional<lib::AppError> failure;
    std::string scratch;
    ~Inflater() { inflateEnd(&stream); }
};

DocumentDecoder::DocumentDecoder(std::unique_ptr<Inflater> inflater)
    : inflater_(std::move(inflater))
{ }
DocumentDecoder::DocumentDecoder(DocumentDecoder&&) noexcept = default;
DocumentDecoder& DocumentDecoder::operator=(DocumentDecoder&&) noexcept = default;
DocumentDecoder::~DocumentDecoder() = default;

lib::Result<DocumentDecoder> DocumentDecoder::open(std::string_view content_encoding)
{
    const std::string name = lower_ascii(content_encoding);
    if (name.empty() || name == "identity") return DocumentDecoder(nullptr);
    if (name != "gzip") return std::unexpected(unknown_encoding(content_encoding));
    auto inflater = std::make_unique<Inflater>();
    if (const int code = inflateInit2(&inflater->stream, 15 + 16); code != Z_OK)
        return lib::fail(ErrorKind::parse, "Could not decompress the document: " + zlib_text(inflater->stream, code));
    inflater->scratch.resize_and_overwrite(256 * 1024, [](char*, std::size_t size) { return size; });
    return DocumentDecoder(std::move(inflater));
}

lib::Result<void> DocumentDecoder::feed(std::string_view piece, const Output& out)
{
    if (!inflater_) {
        out(piece);
        return {};
    }
    auto& in = *inflater_;
    if (in.failure) return std::unexpected(*in.failure);
    // Whatever follows the end of the first gzip member is not read. A full
    // scratch buffer may leave output inside zlib: it is asked again.
    bool full = false;
    while (!in.ended && (!piece.empty() || full)) {
        const std::size_t in_now = std::min(kSlice, piece.size());
        in.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        in.stream.avail_in = static_cast<uInt>(in_now);
        in.stream.next_out = reinterpret_cast<Bytef*>(in.scratch.data());
        in.stream.avail_out = static_cast<uInt>(in.scratch.size());
        const int code = inflate(&in.stream, Z_NO_FLUSH);
        piece.remove_prefix(in_now - in.stream.avail_in);
        const std::size_t produced = in.scratch.size() - in.stream.avail_out;
        full = in.stream.avail_out == 0;
        if (decoded_ + produced > kMaxDocumentBytes) {
            in.failure = past_the_limit();
            return std::unexpected(*in.failure);
        }
        decoded_ += produced;
        if (produced > 0) out(std::string_view(in.scratch.data(), produced));
        if (code == Z_STREAM_END)
            in.ended = true;
        else if (code == Z_BUF_ERROR && produced == 0)
            break; // wants more input than this piece holds
        else if (code != Z_OK && code != Z_BUF_ERROR) {
            in.failure = lib::AppError::make(
                ErrorKind::parse, "Could not decompress the document: " + zlib_text(in.stream, code));
            return std::unexpected(*in.failure);
        }
    }
    return {};
}

lib::Result<void> DocumentDecoder::finish()
{
    if (!inflater_) return {};
    auto& in = *inflater_;
    if (in.failure) return std::unexpected(*in.failure);
    if (!in.ended)
        return lib::fail(ErrorKind::parse, "Could not decompress the document: unexpected end of the stream");
    return {};
}

lib::Result<std::string> decode_document(std::string body, std::string_view content_encoding)
{
    auto decoder = KORVEL_TRY(DocumentDecoder::open(content_encoding));
    if (decoder.identity()) return body;
    std::string out;
    // The trailer's length (modulo 2^32) sizes the buffer; it is only a hint.
    std::size_t hint = 0;
    if (body.size() >= 18)
        for (int i = 0; i < 4; ++i)
            hint |= static_cast<std::size_t>(static_cast<unsigned char>(body[body.size() - 4 + i])) << (8 * i);
    out.reserve(std::min(hint, kMaxDocumentBytes));
    KORVEL_TRY(decoder.feed(body, [&](std::string_view decoded) { out.append(decoded); }));
    KORVEL_TRY(decoder.finish());
    return out;
}

} // namespace cloud_sync
