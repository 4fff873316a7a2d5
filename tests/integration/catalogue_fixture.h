// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The box's catalogue page against a real xybox-server on loopback, shared by the tests of the
// install request and of installing: one server per test binary (reset before each test), the
// box configured for it, a throw-away game folder, the fake ui with the box's forms and the
// catalogue's handlers, and a download folder under the prefix. Each test waits for the download
// it started, so no transfer outlives its game folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/forms.h"
#include "net/box_config.h"
#include "plugins/pages/download.h"
#include "plugins/pages/install_request.h"
#include "support/fake_ui.h"
#include "support/server_fixture.h"
#include "unit/plugins/plugin_test_support.h"

namespace xybox::test {

inline constexpr const char* kDownloads = "C:\\xybox\\已下载目录";

class CatalogueTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<ServerFixture>(); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(server_->running());
        ASSERT_TRUE(server_->reset());
        update_box_config([](BoxConfig& c) { c.site_url = server_->base_url(); });
        set_download_dir(kDownloads);
        register_catalogue_handlers(ui);
    }
    void TearDown() override {
        cancel_download(kPluginDownload, false);
        EXPECT_TRUE(wait_for_download(kPluginDownload, 20000));
        set_download_dir("");
        reset_box_config_for_tests();
    }

    // "METHOD target" of every request the server saw since the test began.
    std::vector<std::string> request_lines() const {
        std::vector<std::string> lines;
        for (const auto& r : server_->requests())
            lines.push_back(r.method + " " + r.target);
        return lines;
    }

    GameFolder game;
    FakeUi ui{forms::all()};
    static inline std::unique_ptr<ServerFixture> server_;
};

}  // namespace xybox::test
