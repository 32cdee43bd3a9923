/*
 * Fixes, without a bus, the texts by which a new start finds the running instance and the form in
 * which its arguments travel; a changed bus name or object path would keep the two from meeting.
 */
#include <gtest/gtest.h>

#include "desktop/single_instance.hpp"

namespace {

using telvar::desktop::single_instance_bus_name;
using telvar::desktop::single_instance_object_path;

TEST(SingleInstanceNames, BusNameKeepsTheIdentifierUnchanged) {
    EXPECT_EQ(single_instance_bus_name("com.telvar.app"), "com.telvar.app.SingleInstance");
    EXPECT_EQ(single_instance_bus_name("org.my-app.Beta"), "org.my-app.Beta.SingleInstance");
}

TEST(SingleInstanceNames, ObjectPathFollowsTheDerivationRule) {
    struct Case {
        const char* bus_name;
        const char* path;
    };
    const Case cases[] = {
        {"com.telvar.app.SingleInstance", "/com/telvar/app/SingleInstance"},
        {"org.my-app.x-y.SingleInstance", "/org/my_app/x_y/SingleInstance"},
        // Already starting with "/" after the dots were replaced: no second one.
        {".lead.SingleInstance", "/lead/SingleInstance"},
        {"/odd.SingleInstance", "/odd/SingleInstance"},
        // "-" is replaced after ".", so a "-" never turns into "/".
        {"-a.b", "/_a/b"},
    };
    for (const Case& c : cases) EXPECT_EQ(single_instance_object_path(c.bus_name), c.path) << c.bus_name;
}

TEST(SingleInstanceNames, ArgumentsBecomeValidUtf8) {
    // A stray byte or a cut-off sequence becomes U+FFFD, while valid UTF-8 and empty arguments
    // stay as they are. "a\xff" and "b" are separate literals because "b" would otherwise be read
    // as a further hex digit.
    const std::vector<std::string> in = {"/bin/x", "", "d\xc3\xa9j\xc3\xa0", "a\xff" "b", "\xc3"};
    const std::vector<std::string> out = {"/bin/x", "", "d\xc3\xa9j\xc3\xa0", "a\xEF\xBF\xBD" "b",
                                          "\xEF\xBF\xBD"};
    EXPECT_EQ(telvar::desktop::handoff_argv(in), out);
}

}  // namespace
