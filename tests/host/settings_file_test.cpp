/*
 * Checks how the settings record is turned into text, read back, and reduced to the view for the
 * interface. The written form is compared character by character, and reading is tested with
 * missing, unknown, malformed and repeated keys. The last test covers the identity strings, which
 * may be written in several forms but have one canonical form.
 */
#include <gtest/gtest.h>

#include "lib/settings/settings.h"

namespace settings_file_test {

using settings::ProviderMode;
using settings::Settings;

// Gives each field a value other than its default, so a field that is lost in writing or reading
// breaks the round trip. The quote and backslash in the model, the trailing space in the address
// and the non-ASCII word test escaping and exact copying.
Settings full_record()
{
    Settings s;
    s.version = 2;
    s.base_url = "https://llm.example/v1 ";
    s.model = "m\"1\\";
    s.custom_words = {"Zorblat", "zörblat"};
    s.search_enabled = true;
    s.provider_mode = ProviderMode::custom;
    s.telemetry_enabled = false;
    s.install_id = "0b6b3c8e-8a4f-4c1e-9f0e-2d7a5c3b1e90";
    s.sync_device_id = "7d1e2f3a-4b5c-4d6e-8f90-a1b2c3d4e5f6";
    s.sync_enabled = true;
    s.sync_user_id = "user-1";
    s.sync_folder = "/home/u/Library";
    s.privacy_mode_enabled = true;
    return s;
}

// Fixes the key order, the two-space indent, the unescaped non-ASCII letters and the absence of a
// final line break.
TEST(SettingsFile, ExactTextForm)
{
    EXPECT_EQ(settings::settings_text(full_record()).value(),
        "{\n"
        "  \"version\": 2,\n"
        "  \"base_url\": \"https://llm.example/v1 \",\n"
        "  \"model\": \"m\\\"1\\\\\",\n"
        "  \"custom_words\": [\n"
        "    \"Zorblat\",\n"
        "    \"zörblat\"\n"
        "  ],\n"
        "  \"search_enabled\": true,\n"
        "  \"provider_mode\": \"custom\",\n"
        "  \"telemetry_enabled\": false,\n"
        "  \"install_id\": \"0b6b3c8e-8a4f-4c1e-9f0e-2d7a5c3b1e90\",\n"
        "  \"sync_device_id\": \"7d1e2f3a-4b5c-4d6e-8f90-a1b2c3d4e5f6\",\n"
        "  \"sync_enabled\": true,\n"
        "  \"sync_user_id\": \"user-1\",\n"
        "  \"sync_folder\": \"/home/u/Library\",\n"
        "  \"privacy_mode_enabled\": true\n"
        "}");
    // In the default record an empty list stays on one line, and unset optional fields are written
    // as null instead of being left out.
    EXPECT_EQ(settings::settings_text(Settings {}).value(),
        "{\n"
        "  \"version\": 0,\n"
        "  \"base_url\": \"\",\n"
        "  \"model\": \"\",\n"
        "  \"custom_words\": [],\n"
        "  \"search_enabled\": false,\n"
        "  \"provider_mode\": \"managed\",\n"
        "  \"telemetry_enabled\": null,\n"
        "  \"install_id\": \"\",\n"
        "  \"sync_device_id\": \"\",\n"
        "  \"sync_enabled\": false,\n"
        "  \"sync_user_id\": null,\n"
        "  \"sync_folder\": null,\n"
        "  \"privacy_mode_enabled\": false\n"
        "}");
    EXPECT_EQ(settings::parse_settings(settings::settings_text(full_record()).value()).value(), full_record());
}

TEST(SettingsFile, ReadingTakesDefaultsAndSkipsUnknownKeys)
{
    EXPECT_EQ(settings::parse_settings("{}").value(), Settings {});
    // Null is accepted for the optional fields and means unset. The unknown `theme` key is skipped
    // together with the object nested in it.
    auto read = settings::parse_settings(
        R"({"theme": {"dark": [true]}, "telemetry_enabled": null, "sync_folder": null, "version": 1, "model": "x"})");
    ASSERT_TRUE(read) << read.error().message;
    Settings expected;
    expected.version = 1;
    expected.model = "x";
    EXPECT_EQ(*read, expected);
    // Unknown keys are not carried over, so they disappear from the file at the next write.
    EXPECT_EQ(settings::settings_text(*read)->find("theme"), std::string::npos);
}

TEST(SettingsFile, MalformedFilesFailWithCodeParse)
{
    // Some rows sit on an edge. 4294967296 is 2^32, one more than a u32 can hold, and 2.0 is
    // refused although its value is whole. In the duplicate case the error points at the end of
    // the second key: two spaces and the nine characters of the quoted name make column 11.
    struct Case {
        std::string text;
        std::string message_start; // empty: any reader description
    } cases[] = {
        {"null", ""},
        {R"(["word", "other"])", ""},
        {"{} x", ""},
        {"{}{}", ""},
        {"\xEF\xBB\xBF{}", ""},
        {R"({"provider_mode": "Managed"})", "unknown variant"},
        {R"({"version": -1})", "invalid value: negative integer, expected u32"},
        {R"({"version": 4294967296})", "invalid value: integer out of range, expected u32"},
        {R"({"version": 2.0})", "invalid type: floating point"},
        {R"({"base_url": null})", "invalid type: null, expected a string"},
        {R"({"search_enabled": "true"})", "invalid type: string, expected a boolean"},
        {R"({"custom_words": ["a", 1]})", "invalid type: integer, expected a string"},
        {"{\n  \"version\": 2,\n  \"version\": 2\n}", "duplicate field `version` at line 3 column 11"},
    };
    for (const auto& c : cases) {
        auto read = settings::parse_settings(c.text);
        // Asserted, because the error can be read just when parsing failed.
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().code, lib::ErrorKind::parse);
        EXPECT_TRUE(read.error().message.starts_with(c.message_start)) << read.error().message;
    }
}

TEST(SettingsFile, ViewShowsWhatTheInterfaceMaySee)
{
    Settings s = full_record();
    // An unset telemetry choice is shown as true, while the explicit false set further down stays
    // false.
    s.telemetry_enabled.reset();
    // The two flags say whether an API key and a search key exist; the record itself does not
    // know. The custom words and the identities are absent from the view.
    EXPECT_EQ(settings::to_json(settings::settings_view(s, true, false)).dump(),
        R"({"base_url":"https://llm.example/v1 ","model":"m\"1\\","provider_mode":"custom","has_api_key":true,)"
        R"("search_enabled":true,"has_search_key":false,"telemetry_enabled":true,"sync_enabled":true,)"
        R"("sync_folder":"/home/u/Library","privacy_mode_enabled":true})");
    s.sync_folder.reset();
    s.telemetry_enabled = false;
    auto view = settings::to_json(settings::settings_view(s, false, true));
    EXPECT_TRUE(view["sync_folder"].is_null());
    EXPECT_EQ(view["telemetry_enabled"], false);
}

TEST(SettingsFile, CanonicalIdentities)
{
    const std::string canonical = "0b6b3c8e-8a4f-4c1e-9f0e-2d7a5c3b1e90";
    // Upper case, braces, missing hyphens and the URN prefix are all accepted and come out as
    // lower case with hyphens.
    for (const std::string form : {"0b6b3c8e-8a4f-4c1e-9f0e-2d7a5c3b1e90", "0B6B3C8E-8A4F-4C1E-9F0E-2D7A5C3B1E90",
             "{0b6b3c8e-8a4f-4c1e-9f0e-2d7a5c3b1e90}", "0b6b3c8e8a4f4c1e9f0e2d7a5c3b1e90",
             "urn:uuid:0B6B3C8E-8a4f-4c1e-9f0e-2d7a5c3b1e90"})
        EXPECT_EQ(settings::canonical_identity(form), canonical) << form;
    // The near misses include a digit too few, a hyphen in the wrong place, a letter that is not
    // hexadecimal, a leading space, and braces around a form without hyphens, though each of those
    // two is accepted by itself.
    for (const std::string bad : {"", "00000000-0000-0000-0000-000000000000", "{00000000-0000-0000-0000-000000000000}",
             "00000000000000000000000000000000", "urn:uuid:00000000-0000-0000-0000-000000000000",
             "0b6b3c8e-8a4f-4c1e-9f0e-2d7a5c3b1e9", "0b6b3c8e-8a4f4-c1e-9f0e-2d7a5c3b1e90",
             "0b6b3c8e-8a4f-4c1e-9f0e-2d7a5c3b1e9g", " 0b6b3c8e-8a4f-4c1e-9f0e-2d7a5c3b1e90",
             "{0b6b3c8e8a4f4c1e9f0e2d7a5c3b1e90}"})
        EXPECT_FALSE(settings::canonical_identity(bad)) << bad;
}

} // namespace settings_file_test
