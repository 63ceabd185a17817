// The platform's notification service: one escaped line per notification in the notification log.
#include "HashValues.hpp"
#include "TestRoot.hpp"

#include "lumoplatform/lumonotify.h"

#include <unistd.h>

using lumotest::RootTest;

namespace {

const char *const kNotifyLog = "/var/log/portforward/notify.log";

using Values = lumotest::HashValues;

}  // namespace

class NotifyServiceTest : public RootTest {};

TEST_F(NotifyServiceTest, WritesTheTagThenEachVariable)
{
    Values values;
    values.Set("port", "8080").Set("service", "Web Server");
    ASSERT_EQ(0, LUMOSysNotifySendNotifiction("pf_fail", values.Ptr()));
    // A pointer to a null hash and a null pointer both mean "no variables". The line is then the
    // bare tag with no blank after it.
    VLIBSZHASH *none = nullptr;
    ASSERT_EQ(0, LUMOSysNotifySendNotifiction("pf_plain", &none));
    ASSERT_EQ(0, LUMOSysNotifySendNotifiction("pf_plain", nullptr));
    EXPECT_EQ("pf_fail port=\"8080\" service=\"Web Server\"\npf_plain\npf_plain\n", root.ReadFile(kNotifyLog));
}

TEST_F(NotifyServiceTest, ValuesStayOnOneLine)
{
    Values values;
    // The value holds the characters that need escaping: quotes, a newline, a backslash, a tab and
    // a carriage return.
    values.Set("text", "a \"b\"\nc\\d\te\r");
    ASSERT_EQ(0, LUMOSysNotifySendNotifiction("pf_text", values.Ptr()));
    // In the file each of them is a backslash followed by one character, so the real newline at
    // the end is the only one and still marks the end of the record.
    EXPECT_EQ("pf_text text=\"a \\\"b\\\"\\nc\\\\d\\te\\r\"\n", root.ReadFile(kNotifyLog));
}

TEST_F(NotifyServiceTest, CreatesTheLogDirectory)
{
    ASSERT_EQ(0, rmdir(root.Path("/var/log/portforward").c_str()));
    ASSERT_EQ(0, LUMOSysNotifySendNotifiction("pf_first", nullptr));
    EXPECT_EQ("pf_first\n", root.ReadFile(kNotifyLog));
}

TEST_F(NotifyServiceTest, RefusesNamesThatWouldBreakTheLine)
{
    // A blank ends the tag, "=" parts a name from its value and a quote opens a value, so a tag
    // containing one of them could not be read back from the line.
    for (const char *tag : {"", "two words", "line\nbreak", "a=b", "quo\"te"}) {
        SCOPED_TRACE(tag);
        EXPECT_GT(0, LUMOSysNotifySendNotifiction(tag, nullptr));
        EXPECT_EQ(VLIBC_ERR_BAD_PARAMETER, VLIBCErrGet());
    }
    EXPECT_GT(0, LUMOSysNotifySendNotifiction(nullptr, nullptr));
    Values values;
    // Variable names are held to the same rule as tags. The refusal comes before anything is
    // written, so the log does not exist afterwards.
    values.Set("bad key", "1");
    EXPECT_GT(0, LUMOSysNotifySendNotifiction("pf_tag", values.Ptr()));
    EXPECT_FALSE(root.Exists(kNotifyLog));
}

TEST_F(NotifyServiceTest, DoesNotFollowALinkAtTheLog)
{
    // The link's target exists and is writable, so following the link would succeed; the error can
    // come only from refusing it.
    root.WriteFile("/elsewhere", "");
    ASSERT_EQ(0, symlink(root.Path("/elsewhere").c_str(), root.Path(kNotifyLog).c_str()));
    EXPECT_GT(0, LUMOSysNotifySendNotifiction("pf_tag", nullptr));
    EXPECT_EQ(VLIBC_ERR_IO, VLIBCErrGet());
    EXPECT_EQ("", root.ReadFile("/elsewhere"));
}
