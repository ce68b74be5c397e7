#pragma once

#include <gtest/gtest.h>

#include "lib/setup.h"
#include "settings_fixtures.h"
#include "tests_support.h"

namespace testing_support {

// The host as setup builds it, over a fresh data folder, with scripted dialogs.
class HostFixture : public ::testing::Test {
protected:
    HostFixture()
    {
        app.data_dir = dir / "data";
        EXPECT_TRUE(lib::setup(app));
    }

    // The command's JSON answer; a failed call fails the test.
    lib::Json ok(const std::string& name, lib::Json args)
    {
        auto reply = app.call(table, name, std::move(args));
        EXPECT_TRUE(reply.handled) << name;
        if (!reply.outcome) {
            ADD_FAILURE() << name << " failed: " << reply.outcome.error().payload;
            return nullptr;
        }
        return lib::Json::parse(*reply.outcome);
    }

    // The command's AppError ({"code","message"}), or its plain refusal text.
    lib::Json err(const std::string& name, lib::Json args)
    {
        auto reply = app.call(table, name, std::move(args));
        EXPECT_TRUE(reply.handled) << name;
        if (reply.outcome) {
            ADD_FAILURE() << name << " succeeded: " << *reply.outcome;
            return nullptr;
        }
        if (!reply.outcome.error().is_object) return reply.outcome.error().payload;
        return lib::Json::parse(reply.outcome.error().payload);
    }

    static lib::Json error(std::string_view code, std::string_view message)
    {
        return lib::Json {{"code", code}, {"message", message}};
    }

    // A grant through the dialog of `kind`, the user choosing `path`.
    lib::Json pick(const std::string& kind, const std::filesystem::path& path)
    {
        app.dialogs.push({{"path", path.string()}});
        return ok("pick_document", {{"kind", kind}, {"defaultName", nullptr}});
    }

    TempDir dir;
    FakeApp app;
    const lib::CommandTable table = lib::build_command_table();
};

} // namespace testing_support
