// Router names of the router database: splitting and the generic form.
#include "RouterDbFiles.hpp"
#include "TestRoot.hpp"

#include "lumoportmap/RouterDB.h"

#include <vector>

namespace {

using lumotest::RootTest;

// SplitRouterName takes a writable, zero-terminated char pointer, so the name is copied into a
// vector and the terminator added by hand.
bool Split(const std::string &name, std::string &brand, std::string &model, std::string &version)
{
    std::vector<char> text(name.begin(), name.end());
    text.push_back('\0');
    return SplitRouterName(text.data(), brand, model, version);
}

class RouterNameTest : public RootTest {};

// The first colon followed by a space ends the brand, so "A: B: C(1)" gives "A" and "B: C", while
// the bare colon in "Acme:R1: X(1)" stays in the brand. The version runs from the first "(" to the
// last ")", or to the end if none closes it: "R1(v(2))" gives "v(2)". Spaces before the
// parenthesis stay in the model, and empty parts are accepted here.
TEST_F(RouterNameTest, VersionedNamesSplitAtSeparatorAndParenthesis)
{
    struct Case {
        const char *name, *brand, *model, *version;
    } cases[] = {
        {"Acme: R1 (v2)", "Acme", "R1 ", "v2"},
        {"Acme: R1(v2)", "Acme", "R1", "v2"},
        {"Acme: R1 (v2", "Acme", "R1 ", "v2"},
        {"Acme: R1(v(2))", "Acme", "R1", "v(2)"},
        {"Acme: R1(v2) extra", "Acme", "R1", "v2"},
        {"A: B: C(1)", "A", "B: C", "1"},
        {"Acme:R1: X(1)", "Acme:R1", "X", "1"},
        {": (1)", "", "", "1"},
    };
    for (const auto &c : cases) {
        std::string brand, model, version;
        ASSERT_TRUE(Split(c.name, brand, model, version)) << c.name;
        EXPECT_EQ(c.brand, brand) << c.name;
        EXPECT_EQ(c.model, model) << c.name;
        EXPECT_EQ(c.version, version) << c.name;
    }
}

// Overlong parts are shortened without failing the call: 600 characters of brand or model become
// 511, and 1100 of version become 1023.
TEST_F(RouterNameTest, LongPartsAreCut)
{
    std::string brand, model, version;
    ASSERT_TRUE(Split(std::string(600, 'b') + ": " + std::string(600, 'm') + "(" + std::string(1100, 'v') + ")",
                      brand, model, version));
    EXPECT_EQ(std::string(511, 'b'), brand);
    EXPECT_EQ(std::string(511, 'm'), model);
    EXPECT_EQ(std::string(1023, 'v'), version);
}

TEST_F(RouterNameTest, NameWithoutSeparatorIsIncorrect)
{
    // None of these holds a colon followed by a space; "Acme:R1(v2)" has the colon alone.
    for (const char *name : {"Acme R1(v2)", "Acme:R1(v2)", ""}) {
        root.ClearLog();
        // Markers that show a failed split leaves all three outputs untouched.
        std::string brand = "b", model = "m", version = "v";
        EXPECT_FALSE(Split(name, brand, model, version)) << name;
        EXPECT_EQ("b", brand);
        EXPECT_EQ("m", model);
        EXPECT_EQ("v", version);
        // Counted before IsGenericRouterName sees the same name, so the one line belongs to the
        // split.
        EXPECT_EQ(1, lumotest::CountLogged(root, "incorrect information"));
        bool generic = true;
        std::vector<char> text(name, name + strlen(name) + 1);
        EXPECT_FALSE(IsGenericRouterName(generic, text.data()));
        EXPECT_TRUE(generic);
    }
    std::string b, m, v;
    EXPECT_FALSE(SplitRouterName(nullptr, b, m, v));
    EXPECT_TRUE(root.Logged("Error, szRouter is NULL after strdup"));
}

TEST_F(RouterNameTest, GenericNameTakesItsVersionFromTheGenericFile)
{
    // A name without "(" is generic, and its brand and model lead to this file. "Acme: R1" has no
    // space after the model, so the directory is "R1", not "R1 " as for "Acme: R1 (v2)".
    root.WriteFile("/var/lib/portforward/routerdb/Acme/R1/generic", "version=\"v7\"\n");
    std::string brand, model, version;
    ASSERT_TRUE(Split("Acme: R1", brand, model, version));
    EXPECT_EQ("Acme", brand);
    EXPECT_EQ("R1", model);
    EXPECT_EQ("v7", version);
    bool generic = false;
    char name[] = "Acme: R1";
    ASSERT_TRUE(IsGenericRouterName(generic, name));
    EXPECT_TRUE(generic);
    // Here generic is true from the call before, so this also proves that the flag gets reset.
    char versioned[] = "Acme: R1 (v2)";
    ASSERT_TRUE(IsGenericRouterName(generic, versioned));
    EXPECT_FALSE(generic);
}

TEST_F(RouterNameTest, GenericNameWithoutVersionIsIncorrect)
{
    // The round without the file must come first, because the file written in the second round
    // stays in place. A file that lacks the version key fails just like an absent one.
    for (bool fileExists : {false, true}) {
        root.ClearLog();
        if (fileExists)
            root.WriteFile("/var/lib/portforward/routerdb/Acme/R1/generic", "other=\"1\"\n");
        std::string brand = "b", model = "m", version = "v";
        EXPECT_FALSE(Split("Acme: R1", brand, model, version));
        EXPECT_EQ("b", brand);
        EXPECT_EQ("m", model);
        EXPECT_EQ("v", version);
        EXPECT_EQ(1, lumotest::CountLogged(root, "incorrect information"));
    }
}

// Brand and model of a generic name become directories: a name that would leave the
// database is refused, once, and the file it points at is never read.
TEST_F(RouterNameTest, GenericNameThatWouldLeaveTheDatabaseIsRefused)
{
    // Targets of the cases below routerdb: "..: escaped", "a/../..: escaped" and "Acme:
    // ../../escaped" all resolve to the first file, "..: .." to the second.
    root.WriteFile("/var/lib/portforward/escaped/generic", "version=\"stolen\"\n");
    root.WriteFile("/var/lib/generic", "version=\"stolen\"\n");
    struct Case {
        const char *name;
        const char *refused;
    } cases[] = {
        {"..: escaped", ".."},
        {"..: ..", ".."},
        {"a/../..: escaped", "a/../.."},
        {".: x", "."},
        {": x", ""},
        {"Acme: ", ""},
        {"Acme: ../../escaped", "../../escaped"},
    };
    for (const auto &c : cases) {
        root.ClearLog();
        std::string brand = "b", model = "m", version = "v";
        EXPECT_FALSE(Split(c.name, brand, model, version)) << c.name;
        // Here version alone is checked for its marker; the test makes no promise about brand and
        // model after a refusal.
        EXPECT_EQ("v", version) << c.name;
        EXPECT_EQ(1, lumotest::CountLogged(root, std::string("unsafe router database name [") + c.refused +
                                                     "] refused"))
            << c.name;
    }
}

}  // namespace
