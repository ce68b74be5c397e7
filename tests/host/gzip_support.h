#pragma once

#include <zlib.h>

#include <optional>
#include <string>

namespace testing_support {

// A gzip stream made here, independently of the code under test.
inline std::string gzip_bytes_at_level(const std::string& bytes, int level)
{
    z_stream stream {};
    deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

inline std::string gzip_bytes(const std::string& bytes) { return gzip_bytes_at_level(bytes, Z_BEST_SPEED); }

// The whole of one gzip stream inflated here; nullopt when it is not exactly one valid stream.
inline std::optional<std::string> gunzip_bytes(const std::string& packed)
{
    z_stream stream {};
    inflateInit2(&stream, 15 + 16);
    std::string out;
    std::string buffer(1 << 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    int code = Z_OK;
    while (code == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        code = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer.data(), buffer.size() - stream.avail_out);
    }
    const bool whole = code == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) return std::nullopt;
    return out;
}

} // namespace testing_support
