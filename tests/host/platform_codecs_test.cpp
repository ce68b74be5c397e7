/*
 * Pins the text and byte helpers of the platform code to fixed examples: Base64, UTF-8 checking
 * and repair, SHA-256 and UUID text. Most tests are tables of input and expected answer, with
 * refused inputs beside accepted ones that differ by very little.
 */
#include <gtest/gtest.h>

#include "platform/base64.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "platform/utf8.h"
#include "platform/uuid_text.h"

namespace platform_codecs_test {

TEST(Base64, OnlyCanonicalTextDecodes)
{
    struct Case {
        std::string text;
        // No value means the text was refused. For spare bits compare "8" and "9" before one "=":
        // their values 60 and 61 end in the bits 00 and 01, and those two bits belong to no byte.
        std::optional<std::string> bytes;
    } cases[] = {
        {"", std::string()}, {"aGVsbG8=", std::string("hello")}, {"aGVsbG8h", std::string("hello!")},
        {"aGk=", std::string("hi")}, {"AP8=", std::string("\x00\xff", 2)},
        {"aGVsbG8", std::nullopt}, // padding left off
        {"aGVsbG9=", std::nullopt}, // spare bits set
        {"aGk9", std::string("hi=")}, // "9" is a digit, not padding
        {"aR==", std::nullopt}, // spare bits set
        {"aGVs\nbG8=", std::nullopt}, // line break
        {"aGVsbG8-", std::nullopt}, // URL alphabet
        {"====", std::nullopt}, {"a===", std::nullopt}, {"aG=k", std::nullopt}, // padding inside
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::base64_decode_canonical(c.text), c.bytes) << c.text;
}

TEST(Base64, EncodesPaddedAndRoundTrips)
{
    EXPECT_EQ(platform::base64_encode("hello"), "aGVsbG8=");
    EXPECT_EQ(platform::base64_encode("hi"), "aGk=");
    // Covers each byte value, NUL included. 256 is 85 times 3 plus 1, so the text ends in two
    // padding characters.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    EXPECT_EQ(platform::base64_decode_canonical(platform::base64_encode(all)), all);
    // Each started group of three bytes takes four characters: 67,108,864 bytes make 22,369,622
    // groups.
    EXPECT_EQ(platform::base64_length(67'108'864), 89'478'488u);
}

TEST(Utf8, WellFormedOnly)
{
    // The byte-order mark literal is split in two because a hex escape would swallow the "b" that
    // follows it. The text with a NUL gives its length, or it would end there.
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"plain ascii text that is longer than eight bytes", true},
        {"\xef\xbb\xbf"
         "byte-order mark",
            true},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true}, {std::string("nul \0 inside", 12), true},
        {"\xff", false}, {"abcdefgh\xff", false}, {"\xc0\x80", false}, // overlong
        {"\xed\xa0\x80", false}, // surrogate
        {"\xf4\x90\x80\x80", false}, // past U+10FFFF
        {"\xe2\x82", false}, // cut short
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::is_valid_utf8(c.bytes), c.valid) << c.bytes;
    // The stray byte becomes U+FFFD, which is three bytes in UTF-8.
    EXPECT_EQ(platform::lossy_utf8("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(Sha256, KnownDigests)
{
    EXPECT_EQ(platform::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    platform::Sha256 streamed;
    // Feeding "a" and then "bc" must give the digest of "abc".
    streamed.update("a");
    streamed.update("bc");
    EXPECT_EQ(streamed.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Uuid, RandomVersion4AndAcceptedForms)
{
    const std::string id = platform::random_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    // Index 14 starts the third group and holds the version. Index 19 starts the fourth, where the
    // variant allows only 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_NE(platform::random_uuid_v4(), id);

    for (std::string text : {id, std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
             std::string("0f8fad5bd9cb469fa16570867728950e"), "{" + id + "}", "urn:uuid:" + id})
        EXPECT_TRUE(platform::is_uuid_text(text)) << text;
    // The last text has the right length and digits, but its first hyphen is one place late.
    for (std::string text : {std::string(""), std::string("not-a-uuid"), id + "0", id.substr(1), "{" + id,
             std::string("0f8fad5b-d9cb-469f-a165-70867728950g"), std::string("0f8fad5bd-9cb-469f-a165-70867728950e")})
        EXPECT_FALSE(platform::is_uuid_text(text)) << text;
}

} // namespace platform_codecs_test
