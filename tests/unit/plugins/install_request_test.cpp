// SPDX-License-Identifier: GPL-3.0-or-later
// How the install request reads the plugin's ID from the catalogue page and the download link:
// the server percent-decodes the names of a query, so "%61id" is "aid" to it, and which of two
// equal names wins differs from server to server.
#include "plugins/pages/install_request.h"

#include <gtest/gtest.h>

namespace xybox {
namespace {

TEST(PluginIdsAgree, RefusesAnAddressTheServerCouldReadAsAnotherPlugin) {
    struct Case {
        const char* page;
        const char* link;
        bool agree;
    } cases[] = {
        {"http://s/plugin/view.php?aid=101", "http://s/plugin/download.php?aid=101", true},
        {"http://s/plugin/view.php?aid=101&x=1", "http://s/plugin/download.php?x=2&aid=101", true},
        // A link that names no ID takes the page's.
        {"http://s/plugin/view.php?aid=101", "http://s/dl.php?file=7", true},
        // Equal once decoded, as the server reads them.
        {"http://s/plugin/view.php?aid=101", "http://s/plugin/download.php?aid=%31%301", true},
        // The ID named twice, as it stands or percent-encoded.
        {"http://s/plugin/view.php?%61id=102&aid=101", "http://s/plugin/download.php?aid=101",
         false},
        {"http://s/plugin/view.php?aid=101&%61%69%64=102", "http://s/plugin/download.php", false},
        {"http://s/plugin/view.php?aid=101&aid=101", "http://s/plugin/download.php?aid=101", false},
        {"http://s/plugin/view.php?aid=101", "http://s/plugin/download.php?aid=101&%61id=102",
         false},
        // Named once, but in a form the box would not read as the ID.
        {"http://s/plugin/view.php?%61id=102", "http://s/plugin/download.php", false},
        // The link names another plugin than the page.
        {"http://s/plugin/view.php?aid=101", "http://s/plugin/download.php?aid=102", false},
        {"http://s/plugin/view.php?x=1", "http://s/plugin/download.php?aid=102", false},
        // Neither names one: nothing to disagree on.
        {"http://s/plugin/view.php", "http://s/plugin/download.php", true},
        // The fragment is no part of the query the server reads, but the box would read it
        // into the ID.
        {"http://s/plugin/view.php?aid=101#x", "http://s/plugin/download.php?aid=101", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plugin_ids_agree(c.page, c.link), c.agree) << c.page << "  " << c.link;
}

}  // namespace
}  // namespace xybox
