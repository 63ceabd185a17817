// Sealed passwords: round trip, device key file, refusal of foreign or altered texts.
#include "TestRoot.hpp"

#include "lumoplatform/vlibccrypt.h"
#include "lumoplatform/vlibc.h"

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using lumotest::RootTest;

// Success is 1 here, not 0. A failure is recorded with EXPECT because ASSERT cannot be used in a
// function that returns a value; the test then goes on with whatever the zeroed buffer holds.
std::string Seal(const std::string &plain)
{
    char out[1024] = {0};
    EXPECT_EQ(1, VLIBCCryptSzEncrypt(plain.c_str(), out, sizeof(out)));
    return out;
}

// Leaves the output string untouched on failure, so callers must look at the result before they
// use it.
bool Open(const std::string &sealed, std::string &plain)
{
    char out[1024] = {0};
    if (VLIBCCryptSzDecrypt(sealed.c_str(), out, sizeof(out)) != 1)
        return false;
    plain = out;
    return true;
}

class PasswordCipherTest : public RootTest {};

TEST_F(PasswordCipherTest, SealedTextOpensBackAndHidesThePassword)
{
    // An ordinary password, an empty one, one full of characters with a meaning in settings files,
    // and one long enough to need many cipher blocks.
    const std::vector<std::string> plains = {"s3cret!", "", "with \"quotes\" and = [brackets]\nnewline",
                                             std::string(600, 'p')};
    for (const auto &plain : plains) {
        std::string sealed = Seal(plain);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(0u, sealed.rfind("sb1:", 0));
        // An empty text is found in every string, so the check below would fail for it without
        // meaning anything.
        if (!plain.empty()) {
            EXPECT_EQ(std::string::npos, sealed.find(plain));
        }
        // Without newlines, quotes and backslashes the sealed text can stand inside a quoted
        // one-line value as it is.
        EXPECT_EQ(std::string::npos, sealed.find_first_of("\n\"\\"));
        std::string back;
        ASSERT_TRUE(Open(sealed, back));
        EXPECT_EQ(plain, back);
    }
}

TEST_F(PasswordCipherTest, SameTextSealsDifferentlyEachTime)
{
    // Equal sealed texts would reveal that two passwords are the same.
    EXPECT_NE(Seal("same"), Seal("same"));
}

TEST_F(PasswordCipherTest, KeyFileIsMadeOnFirstUseWithMode0600AndKept)
{
    EXPECT_FALSE(root.Exists("/etc/portforward/secret.key"));
    std::string first = Seal("a");
    struct stat st;
    ASSERT_EQ(0, stat(root.Path("/etc/portforward/secret.key").c_str(), &st));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // off as well.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(32, st.st_size);
    std::string key = root.ReadFile("/etc/portforward/secret.key");
    // The second use must read the existing key; a new one would make the first sealed text
    // unreadable.
    Seal("b");
    EXPECT_EQ(key, root.ReadFile("/etc/portforward/secret.key"));
    // Only the key remains in the directory: no temporary file of its making.
    EXPECT_EQ(std::vector<std::string>{"secret.key"}, root.List("/etc/portforward"));
}

TEST_F(PasswordCipherTest, ConcurrentFirstUsesAgreeOnOneKey)
{
    const int kChildren = 8;
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char out[1024] = {0};
            int ok = VLIBCCryptSzEncrypt(("child" + std::to_string(i)).c_str(), out, sizeof(out));
            // The result goes through a file because the parent cannot see the child's memory.
            root.WriteFile("/out" + std::to_string(i), out);
            // _exit skips exit handlers and destructors, so the child does not tear down the
            // fixture it shares with the parent.
            _exit(ok == 1 ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < kChildren; ++i) {
        std::string plain;
        // If two children had each kept a key of their own, at most one of those keys would be in
        // the file now, and texts sealed under the other would not open.
        ASSERT_TRUE(Open(root.ReadFile("/out" + std::to_string(i)), plain)) << i;
        EXPECT_EQ("child" + std::to_string(i), plain);
    }
    EXPECT_EQ(std::vector<std::string>{"secret.key"}, root.List("/etc/portforward"));
}

TEST_F(PasswordCipherTest, AlteredForeignOrPlainTextsDoNotOpen)
{
    std::string sealed = Seal("password");
    std::string altered = sealed;
    // Position 10 lies behind the four-character prefix. The replacement is a different letter but
    // still a valid one, so the refusal comes from the changed content and not from a bad
    // character.
    altered[10] = altered[10] == 'A' ? 'B' : 'A';
    std::string plain;
    EXPECT_FALSE(Open(altered, plain));
    EXPECT_FALSE(Open("password", plain));
    EXPECT_FALSE(Open("sb1:", plain));
    EXPECT_FALSE(Open("sb1:!!!not base64!!!", plain));
    // Read straight after the text that is not base64, so this is the error of that case alone.
    EXPECT_EQ(VLIBC_ERR_FORMAT, VLIBCErrGet());

    // Under another device key the text is worthless.
    root.Remove("/etc/portforward/secret.key");
    // Sealing creates a new key, so the old text fails because of the wrong key and not because
    // the key is missing.
    Seal("x");
    EXPECT_FALSE(Open(sealed, plain));
}

TEST_F(PasswordCipherTest, OpeningWithoutKeyFailsAndMakesNoKey)
{
    std::string plain;
    // Making a key here would be useless, since no existing text could have been sealed with it.
    EXPECT_FALSE(Open("sb1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", plain));
    EXPECT_FALSE(root.Exists("/etc/portforward/secret.key"));
}

TEST_F(PasswordCipherTest, UnusableKeyFileIsAnErrorNotReplaced)
{
    // Five bytes instead of 32. Replacing a damaged key silently would make everything sealed
    // before unreadable for good, so the call fails and leaves the file alone.
    root.WriteFile("/etc/portforward/secret.key", "short", 0600);
    char out[1024];
    EXPECT_EQ(0, VLIBCCryptSzEncrypt("x", out, sizeof(out)));
    EXPECT_EQ("short", root.ReadFile("/etc/portforward/secret.key"));
}

TEST_F(PasswordCipherTest, SmallOutputBuffersAreRefused)
{
    char small[16];
    EXPECT_EQ(0, VLIBCCryptSzEncrypt("password", small, sizeof(small)));
    EXPECT_EQ(VLIBC_ERR_BUFFER_TOO_SMALL, VLIBCErrGet());
    std::string sealed = Seal("password");
    // One byte short: "password" has eight characters and needs a ninth for the terminating zero.
    char tiny[8];
    EXPECT_EQ(0, VLIBCCryptSzDecrypt(sealed.c_str(), tiny, sizeof(tiny)));
    EXPECT_EQ(VLIBC_ERR_BUFFER_TOO_SMALL, VLIBCErrGet());
    EXPECT_EQ(0, VLIBCCryptSzEncrypt(nullptr, small, sizeof(small)));
    EXPECT_EQ(0, VLIBCCryptSzDecrypt(sealed.c_str(), nullptr, 8));
}

}  // namespace
