// Once-only notifications: sent once until the reset, unsent ones retried, tags kept apart.
#include "HashValues.hpp"
#include "TestRoot.hpp"

#include "lumoplatform/lumonotify.h"
#include "lumoportmap/Notification.h"

#include <cstdio>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using lumotest::RootTest;

namespace {

// Both are paths as the library itself names them. The root helpers take them unchanged, but a
// direct system call such as rmdir needs root.Path() around them to reach the file inside the test
// root.
const char *const kTagFile = "/etc/portforward/pf_notified_tag";
const char *const kNotifyLog = "/var/log/portforward/notify.log";

using Values = lumotest::HashValues;

// Builds the bracketed ending of a failure message. The macro supplies all three format arguments:
// a number shown as four hex digits, a text and an integer.
std::string Triple()
{
    char buf[128];
    snprintf(buf, sizeof(buf), "[0x%04X %s:%d]", VLIBC_ERR_TRIPLE);
    return buf;
}

}  // namespace

class NotificationTest : public RootTest {
protected:
    // Splits the notification log into its lines, oldest first and without their newlines, so a
    // test can compare content, count and order in one step.
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> lines;
        std::string text = root.ReadFile(kNotifyLog);
        for (size_t pos = 0; pos < text.size();) {
            size_t end = text.find('\n', pos);
            // On a last line without a newline, end is npos and the huge count is clipped by
            // substr to the rest of the text. For "a\nb" the first pass takes "a" and moves pos to
            // 2, the second takes "b" and moves pos to 3, the size.
            lines.push_back(text.substr(pos, end - pos));
            // Stepping past the newline means that "a\n" gives one line: pos becomes 2, the size,
            // and no empty entry follows.
            pos = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }
};

TEST_F(NotificationTest, SentOnceUntilTheReset)
{
    Values values;
    values.Set("port", "8080");

    EXPECT_EQ(0, VLibPfSendNotification("pf_port_taken", values.Ptr()));
    // The repeat returns 0 just like a real send, so the return value cannot tell the two apart;
    // the single line in the log does.
    EXPECT_EQ(0, VLibPfSendNotification("pf_port_taken", values.Ptr()));
    EXPECT_EQ((std::vector<std::string>{"pf_port_taken port=\"8080\""}), Sent());
    EXPECT_EQ("pf_port_taken=\"notified\"\n", root.ReadFile(kTagFile));

    // The reset deletes the whole tag file instead of changing its entries, so the tag is unknown
    // again and the next call sends it a second time.
    EXPECT_EQ(0, VLibIPfResetNotification());
    EXPECT_FALSE(root.Exists(kTagFile));
    EXPECT_EQ(0, VLibPfSendNotification("pf_port_taken", values.Ptr()));
    EXPECT_EQ((std::vector<std::string>{"pf_port_taken port=\"8080\"", "pf_port_taken port=\"8080\""}), Sent());
    EXPECT_EQ((std::vector<std::string>{}), root.LogMessages());
}

TEST_F(NotificationTest, TagsAreRememberedIndependently)
{
    // The two tags alternate on purpose: if the record held just the latest tag, the third call
    // would find "second" there and send "first" again.
    EXPECT_EQ(0, VLibPfSendNotification("first", nullptr));
    EXPECT_EQ(0, VLibPfSendNotification("second", nullptr));
    EXPECT_EQ(0, VLibPfSendNotification("first", nullptr));
    EXPECT_EQ(0, VLibPfSendNotification("second", nullptr));
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), Sent());
    EXPECT_EQ("first=\"notified\"\nsecond=\"notified\"\n", root.ReadFile(kTagFile));
}

TEST_F(NotificationTest, OnlyTheValueNotifiedCountsAsSent)
{
    // A key that is present is not enough; its value must be "notified". The pending tag is
    // therefore sent and its value replaced in place, while the other one is skipped and keeps its
    // position.
    root.WriteFile(kTagFile, "pf_tag=\"pending\"\nother=\"notified\"\n");
    EXPECT_EQ(0, VLibPfSendNotification("pf_tag", nullptr));
    EXPECT_EQ(0, VLibPfSendNotification("other", nullptr));
    EXPECT_EQ((std::vector<std::string>{"pf_tag"}), Sent());
    EXPECT_EQ("pf_tag=\"notified\"\nother=\"notified\"\n", root.ReadFile(kTagFile));
}

TEST_F(NotificationTest, UnsentNotificationIsNotRecordedAndRetried)
{
    // The notification service cannot write its log while a directory stands in its place.
    root.MakeDir(std::string(kNotifyLog) + "/blocked");
    EXPECT_EQ(-1, VLibPfSendNotification("pf_retry", nullptr));
    EXPECT_EQ((std::vector<std::string>{"Failed to send notification szTag=pf_retry" + Triple()}),
              root.LogMessages());
    // The record must follow a successful send. A tag stored before the failure would make the
    // retry below look like a repeat and suppress it.
    EXPECT_FALSE(root.Exists(kTagFile));

    // The inner directory has to go first because rmdir removes empty directories only. Both must
    // be gone before the log can be created as a file, hence the assertions.
    ASSERT_EQ(0, rmdir(root.Path(std::string(kNotifyLog) + "/blocked").c_str()));
    ASSERT_EQ(0, rmdir(root.Path(kNotifyLog).c_str()));
    EXPECT_EQ(0, VLibPfSendNotification("pf_retry", nullptr));
    EXPECT_EQ((std::vector<std::string>{"pf_retry"}), Sent());
    EXPECT_EQ("pf_retry=\"notified\"\n", root.ReadFile(kTagFile));
}

TEST_F(NotificationTest, UnreadableTagFileStillSendsAndReportsBoth)
{
    // A directory in place of the tag file makes both the check before the send and the record
    // after it fail. The notification still goes out and the call returns 0: a possible repeat is
    // preferred to a lost message.
    root.MakeDir(std::string(kTagFile) + "/blocked");
    EXPECT_EQ(0, VLibPfSendNotification("pf_tag", nullptr));
    EXPECT_EQ((std::vector<std::string>{"Failed to check notified for szTag=pf_tag",
                                        "Failed to set notified for szTag=pf_tag"}),
              root.LogMessages());
    EXPECT_EQ((std::vector<std::string>{"pf_tag"}), Sent());
}

// A tag the tag file cannot record would be sent again on every call.
TEST_F(NotificationTest, TagsTheTagFileCannotHoldAreRefused)
{
    for (const char *tag : {"#pf", ";pf", "pf[1]", "pf]", "a=b", " pf", ""}) {
        // Clearing per tag lets the comparison below demand exactly one message for the current
        // tag.
        root.ClearLog();
        EXPECT_EQ(-1, VLibPfSendNotification(tag, nullptr)) << tag;
        EXPECT_EQ((std::vector<std::string>{std::string("szTag=") + tag + " is not a valid tag"}),
                  root.LogMessages());
    }
    // A newline inside the tag would split its entry over two lines of the tag file.
    EXPECT_EQ(-1, VLibPfSendNotification("two\nlines", nullptr));
    EXPECT_FALSE(root.Exists(kNotifyLog));
    EXPECT_FALSE(root.Exists(kTagFile));
    EXPECT_EQ(0, VLibPfSendNotification("pf#1", nullptr));  // only a leading "#" starts a comment
    // The repeat must be suppressed, which shows that "pf#1" is found again in the file under the
    // same name it was stored with.
    EXPECT_EQ(0, VLibPfSendNotification("pf#1", nullptr));
    EXPECT_EQ((std::vector<std::string>{"pf#1"}), Sent());
}

// A sender that read the tag file before a reset must not write the old tags back after it.
TEST_F(NotificationTest, ResetIsNotUndoneByAConcurrentSender)
{
    // Shared with the sender: how many of its tags are sent and recorded.
    auto *done = static_cast<volatile int *>(
        mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    // mmap reports failure with MAP_FAILED, not with null, so a null check would miss it.
    ASSERT_NE(MAP_FAILED, (void *)done);
    *done = 0;
    const int kTags = 400;
    // After the fork the two processes have separate memory, and a plain variable would not show
    // the sender's progress to the parent. The tag file and the shared counter are what they have
    // in common.
    pid_t sender = fork();
    if (sender == 0) {
        // Numbering from 1 lets the counter be both the number of finished tags and the number of
        // the latest one. It is raised after the send returns, when the tag is already recorded.
        for (int i = 1; i <= kTags; ++i) {
            if (VLibPfSendNotification(("t" + std::to_string(i)).c_str(), nullptr) != 0)
                _exit(1);
            *done = i;
        }
        _exit(0);
    }
    int undone = 0, resets = 0;
    while (*done < kTags) {
        int before = *done;  // every tag up to here was recorded before the reset began
        ASSERT_EQ(0, VLibIPfResetNotification());
        ++resets;
        char value[64];
        // Tags above "before" may rightly be recorded after the reset, so they are not looked at.
        // With before=5, t6 may be in the file, but finding any of t1 to t5 means that old content
        // was written back.
        for (int i = 1; i <= before; ++i)
            if (VLIBCFileGetKeyValue(kTagFile, ("t" + std::to_string(i)).c_str(), value, sizeof(value), 0) > 0)
                ++undone;
        // The pause lets the sender record more tags, so that the next reset has something to
        // remove.
        usleep(500);
    }
    int status = 0;
    waitpid(sender, &status, 0);
    munmap((void *)done, sizeof(int));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // With a single reset the two processes would hardly have overlapped, and a count of zero
    // undone tags would prove little.
    EXPECT_GT(resets, 1);
    EXPECT_EQ(0, undone) << "tags written back after " << resets << " resets";
}

TEST_F(NotificationTest, NullTagFails)
{
    EXPECT_EQ(-1, VLibPfSendNotification(nullptr, nullptr));
    EXPECT_EQ((std::vector<std::string>{"szTag is NULL"}), root.LogMessages());
    // The null tag is refused before the notification service is reached, so not even an empty log
    // appears.
    EXPECT_FALSE(root.Exists(kNotifyLog));
}

TEST_F(NotificationTest, ResetWithoutTagFileDoesNothing)
{
    EXPECT_EQ(0, VLibIPfResetNotification());
    EXPECT_EQ((std::vector<std::string>{}), root.LogMessages());
    // A missing tag file counts as already reset: success, no message, and no file created along
    // the way.
    EXPECT_EQ((std::vector<std::string>{}), root.List("/etc/portforward"));
}

TEST_F(NotificationTest, FailedResetIsReported)
{
    root.MakeDir(std::string(kTagFile) + "/blocked");
    EXPECT_EQ(-1, VLibIPfResetNotification());
    // Linux answers unlink on a directory with EISDIR, whose text ends the message. The path is
    // logged as the library names it, without the test root in front.
    EXPECT_EQ(
        (std::vector<std::string>{"unlink file=/etc/portforward/pf_notified_tag failed, strerr=Is a directory"}),
        root.LogMessages());
}
