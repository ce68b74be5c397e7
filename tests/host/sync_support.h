#pragma once

#include <functional>
#include <memory>
#include <string>

#include "auth_support.h"
#include "document_service.h"
#include "fake_service.h"
#include "platform/sha256.h"
#include "settings_fixtures.h"
#include "sync/transport.h"

namespace testing_support {

inline const std::string kRefreshTarget = "/auth/auth/v1/token?grant_type=refresh_token";

// The exchange over the real HTTPS client, with a step run after each reply.
class HookedSender final : public cloud_sync::SyncSender {
public:
    explicit HookedSender(std::shared_ptr<cloud_sync::SyncSender> inner)
        : inner_(std::move(inner))
    { }
    lib::Result<cloud_sync::SyncReply> send(
        const cloud_sync::SyncRequest& request, const cloud_sync::CancelCheck& cancelled) override
    {
        auto reply = inner_->send(request, cancelled);
        if (after) std::exchange(after, nullptr)();
        return reply;
    }
    std::function<void()> after; // runs once, after the next exchange

private:
    std::shared_ptr<cloud_sync::SyncSender> inner_;
};

// An account client signed in as u1 against the stateful fake, whose document
// service knows u1's token, and the sync transport over both.
struct SyncServiceFixture : ::testing::Test {
    fakes::FakeService service;
    std::shared_ptr<FakeSecretBackend::State> secrets = std::make_shared<FakeSecretBackend::State>();
    std::shared_ptr<auth::CredentialVault> vault
        = std::make_shared<auth::CredentialVault>(std::make_unique<FakeSecretBackend>(secrets));
    std::shared_ptr<auth::AuthClient> client = std::make_shared<auth::AuthClient>(
        vault, auth::ServiceAddresses {service.base_url(), service.base_url() + "/auth", "pk-test", true});
    std::shared_ptr<HookedSender> sender
        = std::make_shared<HookedSender>(cloud_sync::make_https_sender(service.base_url(), true));
    std::shared_ptr<cloud_sync::SyncAuth> sync_auth = cloud_sync::sync_auth_over(client);

    SyncServiceFixture()
    {
        sign_in_as(*client, "u1");
        service.documents().configure({{"accounts", {{"token-u1", "u1"}, {"token-u2", "u2"}}}});
    }

    std::size_t document_requests() const
    {
        std::size_t n = 0;
        for (const auto& r : service.log())
            if (r.target.starts_with("/v1/documents")) ++n;
        return n;
    }

    static cloud_sync::EncodedBody identity_body(std::string bytes)
    {
        auto hash = platform::sha256_hex(bytes);
        return {std::move(bytes), std::move(hash), "identity"};
    }
};

} // namespace testing_support
