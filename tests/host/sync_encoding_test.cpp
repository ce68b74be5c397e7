/*
 * Checks how Cloud Sync packs a document for upload and unpacks it again. gzip_document compresses
 * a text but keeps the plain bytes when gzip would not be shorter, and returns the bytes with
 * their encoding's name and their hash. On the way back, decode_document takes a whole body, while
 * DocumentDecoder is opened, fed pieces in order and then finished; both must give the same text.
 * Random bytes serve as data that cannot shrink, repeated text as data that does.
 */
#include <gtest/gtest.h>

#include "gzip_support.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "sync/encoding.h"

namespace sync_encoding_test {

using cloud_sync::decode_document;
using cloud_sync::gzip_document;

using testing_support::gunzip_bytes;
using testing_support::gzip_bytes;

// Random bytes hold no pattern for deflate to use, so gzip makes them slightly longer. They differ
// on each run, so a test has to compare with the copy it kept.
std::string random_text(std::size_t size)
{
    std::string out(size, '\0');
    platform::random_bytes(std::span(reinterpret_cast<unsigned char*>(out.data()), out.size()));
    return out;
}

TEST(SyncEncoding, TheShorterFormGoesAndItsBytesAreHashed)
{
    auto empty = gzip_document("").value();
    EXPECT_EQ(empty.content_encoding, "identity");
    EXPECT_EQ(empty.content_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // A gzip header and trailer alone take 18 bytes, so three bytes of text cannot gain from it.
    auto abc = gzip_document("abc").value();
    EXPECT_EQ(abc.content_encoding, "identity");
    EXPECT_EQ(abc.bytes, "abc");
    EXPECT_EQ(abc.content_hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const std::string repeated(10'000, 'x');
    auto packed = gzip_document(repeated).value();
    EXPECT_EQ(packed.content_encoding, "gzip");
    EXPECT_LT(packed.bytes.size(), repeated.size());
    EXPECT_EQ(packed.content_hash, platform::sha256_hex(packed.bytes));
    // A bare header: no name, no time.
    EXPECT_EQ(packed.bytes.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
    // The header's time field. A real time here would change the bytes, and with them the hash,
    // whenever the same text was packed again.
    EXPECT_EQ(packed.bytes.substr(4, 4), std::string(4, '\0'));
    EXPECT_EQ(decode_document(packed.bytes, "gzip").value(), repeated);
}

// Large documents are compressed in pieces on several threads; the pieces
// must still join into one stream that any gzip reader takes whole.
TEST(SyncEncoding, LargeDocumentsGoAsOneStreamWhenShorter)
{
    const std::size_t mib = 1 << 20;
    const std::string noise = random_text(5 * mib + 17);
    std::string text;
    while (text.size() < 6 * mib + 123)
        text += "A line of a long document, written again and again. ";
    std::string echoes; // each piece opens with matches into the piece before
    // A block cannot shrink by itself, but its next copy starts 20,000 bytes later, inside
    // deflate's 32 KiB window. A piece compressed without sight of the one before would store up
    // to 20,000 bytes afresh, far past the 1024 bytes of slack allowed below.
    const std::string block = random_text(20'000);
    while (echoes.size() < 5 * mib)
        echoes += block;
    const struct {
        const char* name;
        std::string bytes;
        bool packs;
    } cases[] = {
        {"text", text, true},
        {"noise then zeros", noise + std::string(3 * mib, '\0'), true},
        {"zeros then noise", std::string(3 * mib, '\0') + noise, true},
        {"repeats across pieces", echoes, true},
        {"noise", noise, false},
    };
    for (const auto& c : cases) {
        auto body = gzip_document(c.bytes).value();
        EXPECT_EQ(body.content_hash, platform::sha256_hex(body.bytes)) << c.name;
        if (!c.packs) {
            EXPECT_EQ(body.content_encoding, "identity") << c.name;
            EXPECT_TRUE(body.bytes == c.bytes) << c.name; // not printed: megabytes
            continue;
        }
        EXPECT_EQ(body.content_encoding, "gzip") << c.name;
        EXPECT_LT(body.bytes.size(), c.bytes.size()) << c.name;
        EXPECT_EQ(body.bytes.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8)) << c.name;
        EXPECT_TRUE(gunzip_bytes(body.bytes) == c.bytes) << c.name;
        // Within a few bytes a piece of what one deflate stream at the same level makes.
        EXPECT_LE(body.bytes.size(), testing_support::gzip_bytes_at_level(c.bytes, 6).size() + 1024) << c.name;
        EXPECT_TRUE(decode_document(body.bytes, "gzip") == c.bytes) << c.name;
    }
}

TEST(SyncEncoding, DecodingByName)
{
    const std::string text = "some document text, some document text";
    const std::string packed = gzip_bytes(text);
    for (const char* name : {"gzip", "GZIP", "Gzip"})
        EXPECT_EQ(decode_document(packed, name).value(), text) << name;
    for (const char* name : {"identity", "IDENTITY", ""})
        EXPECT_EQ(decode_document(text, name).value(), text) << name;
    auto br = decode_document(text, "br");
    ASSERT_FALSE(br);
    EXPECT_EQ(br.error().code, lib::ErrorKind::parse);
    EXPECT_EQ(br.error().message, "This document was stored with an encoding this version cannot read (br)");

    std::string damaged = packed;
    // The trailer is four bytes of CRC-32, then four of length, so the sixth byte from the end
    // lies in the CRC. The compressed data still inflates; the final comparison has to notice.
    damaged[damaged.size() - 6] ^= 0x55; // the trailer's checksum
    auto broken = decode_document(damaged, "gzip");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, lib::ErrorKind::parse);
    EXPECT_TRUE(broken.error().message.starts_with("Could not decompress the document: ")) << broken.error().message;
    auto cut = decode_document(packed.substr(0, packed.size() / 2), "gzip");
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message.starts_with("Could not decompress the document: "));
}

// Decodes `body` handed over in pieces of `size` bytes.
lib::Result<std::string> decode_in_pieces(std::string_view body, std::string_view encoding, std::size_t size)
{
    auto decoder = KORVEL_TRY(cloud_sync::DocumentDecoder::open(encoding));
    std::string out;
    // substr stops at the end of the body: 10 bytes in pieces of 4 go as 4, 4 and 2. size must not
    // be zero, or the loop would never advance.
    for (std::size_t at = 0; at < body.size(); at += size)
        KORVEL_TRY(decoder.feed(body.substr(at, size), [&](std::string_view d) { out.append(d); }));
    // No piece shows that it was the last, so a body cut short can be told from a slow one only
    // here.
    KORVEL_TRY(decoder.finish());
    return out;
}

TEST(SyncEncoding, PiecesDecodeAsTheWholeBodyDoes)
{
    // Larger than the decoder's own buffer, so that output waits inside zlib between pieces.
    const std::string text = random_text(300'000) + std::string(700'000, 'q');
    const std::string packed = gzip_bytes(text);
    // Single bytes split the gzip header and trailer across calls; packed.size() hands the whole
    // gzip body over in one.
    for (std::size_t size : {std::size_t {1}, std::size_t {7}, std::size_t {65536}, packed.size()}) {
        EXPECT_TRUE(decode_in_pieces(packed, "gzip", size) == text) << size;
        EXPECT_TRUE(decode_in_pieces(text, "identity", size) == text) << size;
    }
    EXPECT_EQ(decode_in_pieces(packed.substr(0, packed.size() - 3), "gzip", 4096).error().message,
        "Could not decompress the document: unexpected end of the stream");
    const std::string over = gzip_bytes(std::string(cloud_sync::kMaxDocumentBytes + 1, 'a'));
    EXPECT_EQ(decode_in_pieces(over, "gzip", 1000).error().message,
        "This document decompresses past the size Cloud Sync supports");
}

TEST(SyncEncoding, InflatingStopsPastTheLargestDocument)
{
    const std::string largest(cloud_sync::kMaxDocumentBytes, 'a');
    // The limit is inclusive: exactly kMaxDocumentBytes is accepted, one byte more is refused.
    EXPECT_EQ(decode_document(gzip_bytes(largest), "gzip").value().size(), cloud_sync::kMaxDocumentBytes);
    auto over = decode_document(gzip_bytes(largest + "a"), "gzip");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "This document decompresses past the size Cloud Sync supports");
}

} // namespace sync_encoding_test
