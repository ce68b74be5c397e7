#include <gtest/gtest.h>

#include "gzip_support.h"
#include "platform/sha256.h"
#include "sync/encoding.h"

namespace {

using cloud_sync::decode_document;
using cloud_sync::gzip_document;

using testing_support::gzip_bytes;

TEST(SyncEncoding, TheShorterFormGoesAndItsBytesAreHashed)
{
    auto empty = gzip_document("").value();
    EXPECT_EQ(empty.content_encoding, "identity");
    EXPECT_EQ(empty.content_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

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
    EXPECT_EQ(packed.bytes.substr(4, 4), std::string(4, '\0'));
    EXPECT_EQ(decode_document(packed.bytes, "gzip").value(), repeated);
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
    damaged[damaged.size() - 6] ^= 0x55; // the trailer's checksum
    auto broken = decode_document(damaged, "gzip");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, lib::ErrorKind::parse);
    EXPECT_TRUE(broken.error().message.starts_with("Could not decompress the document: ")) << broken.error().message;
    auto cut = decode_document(packed.substr(0, packed.size() / 2), "gzip");
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message.starts_with("Could not decompress the document: "));
}

TEST(SyncEncoding, InflatingStopsPastTheLargestDocument)
{
    const std::string largest(cloud_sync::kMaxDocumentBytes, 'a');
    EXPECT_EQ(decode_document(gzip_bytes(largest), "gzip").value().size(), cloud_sync::kMaxDocumentBytes);
    auto over = decode_document(gzip_bytes(largest + "a"), "gzip");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "This document decompresses past the size Cloud Sync supports");
}

} // namespace
