#pragma once

// A signed-in account on the test server, a runtime to run the requests on, and a private data folder
// for the device id that the Authorization header carries.

#include "jellyfin/model.h"
#include "rt/runtime.h"
#include "support/fake_jellyfin/fake_jellyfin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace requests_test {

class Account : public ::testing::Test {
protected:
    Account()
    {
        env.set("SORVANE_TALV_DATA_DIR", data.path().c_str());
        user = server.add_user("alice", "secret");
        tracks = server.generate_library({ .tracks = 5, .audio_files = 1, .seconds = 1.0, .images = false });
        session = { server.url(), "alice", user, server.token_for(user) };
    }

    template <typename T> T run(rt::Task<T> task) { return runtime.block_on(std::move(task)); }

    // The error text of a result, or "" on success.
    template <typename R> static std::string error_of(const R& result)
    {
        return result ? std::string() : result.error().message;
    }

    // Every request after login carries the token twice: the legacy header and the standard one.
    void expect_token_headers(const test_support::RecordedRequest& request) const
    {
        EXPECT_EQ(request.header("X-Emby-Token"), session.access_token) << request.target;
        auto authorization = request.header("Authorization").value_or("");
        EXPECT_TRUE(authorization.starts_with("MediaBrowser ")) << authorization;
        EXPECT_NE(authorization.find("Token=\"" + session.access_token + "\""), std::string::npos) << authorization;
        EXPECT_NE(authorization.find("DeviceId=\""), std::string::npos) << authorization;
    }

    // The server as one older than 10.9: legacy authorization, and the documented item and image
    // routes of the user answer 404 (their /Users/{id} twins still work).
    void make_server_older_than_10_9()
    {
        server.set_auth_mode(test_support::AuthMode::Legacy);
        for (const char* route : { "GET /Items", "GET /Items/*", "GET /UserImage" })
            server.always(route, test_support::fault::status(404));
    }

    test_support::ScopedEnv env; // put back after each test
    test_support::TempDir data;
    test_support::FakeJellyfin server;
    rt::Runtime runtime;
    std::string user;
    std::vector<std::string> tracks;
    jellyfin::model::Session session;
};

} // namespace requests_test
