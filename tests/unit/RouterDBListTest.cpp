// Known routers of the router database, as a list for the user to choose from.
#include "RouterDbFiles.hpp"
#include "TestRoot.hpp"

#include "lumoplatform/lumorouterdb.h"
#include "lumoportmap/RouterDB.h"

#include <unistd.h>

namespace {

using lumotest::DescPath;
using lumotest::RootTest;

// Builds small router databases on disk, a directory level each for brand, model and version, and
// checks the list that VLibGetRouterDBList makes of them. Entries copies that list into values
// that can be compared and printed, so order, names and the generic mark are tested together. A
// successful call hands the list to the caller, who releases it with VLibFreeRouterDBList; a
// failed one leaves the caller's pointer alone.
struct Entry {
    std::string brand, model, version;
    bool generic;
    bool operator==(const Entry &o) const
    {
        return brand == o.brand && model == o.model && version == o.version && generic == o.generic;
    }
};

// GoogleTest uses this operator to print entries when a comparison fails; the bars make a trailing
// blank in a name visible.
std::ostream &operator<<(std::ostream &os, const Entry &e)
{
    return os << "{" << e.brand << "|" << e.model << "|" << e.version << "|" << e.generic << "}";
}

// The strings are copied, so the result stays usable after the list is freed, and a null list
// gives an empty vector.
std::vector<Entry> Entries(const LUMO_ROUTERDB_LIST *list)
{
    std::vector<Entry> out;
    for (; list; list = list->pNext)
        out.push_back({list->szBrand, list->szModel, list->szVersion, list->blGeneric});
    return out;
}

class RouterDBListTest : public RootTest {
protected:
    void Desc(const std::string &brand, const std::string &model, const std::string &version)
    {
        root.WriteFile(DescPath(brand, model, version), "[global]\nsyntax version=\"1\"\n");
    }
};

TEST_F(RouterDBListTest, ListsEveryEntryAndGenericModelInOrder)
{
    // The descriptors are created out of order on purpose, so that the expected order has to come
    // from sorting.
    Desc("Zeta", "Z9", "1.0");
    Desc("Acme", "R1 ", "v2");
    Desc("Acme", "R1", "v3");
    Desc("Acme", "R1", "v1");
    root.WriteFile("/var/lib/portforward/routerdb/Acme/R1/generic", "version=\"v3\"\n");
    root.MakeDir("/var/lib/portforward/routerdb/Acme/R2/v1");  // no descriptor: not a router
    LUMO_ROUTERDB_LIST *list = nullptr;
    ASSERT_EQ(1, VLibGetRouterDBList(&list));
    // Order runs by brand, then model, with a model's generic entry ahead of its versions: v3 as
    // generic, then v1, then v3 again as a plain entry. "R1" sorts before "R1 " because it is a
    // prefix of it.
    std::vector<Entry> expected = {{"Acme", "R1", "v3", true},
                                   {"Acme", "R1", "v1", false},
                                   {"Acme", "R1", "v3", false},
                                   {"Acme", "R1 ", "v2", false},
                                   {"Zeta", "Z9", "1.0", false}};
    EXPECT_EQ(expected, Entries(list));
    EXPECT_EQ(1, VLibFreeRouterDBList(list));
}

TEST_F(RouterDBListTest, EmptyOrMissingDatabaseGivesNoList)
{
    for (bool dirExists : {false, true}) {
        if (dirExists)
            root.MakeDir("/var/lib/portforward/routerdb");
        // The bogus pointer shows that success really writes null; it is never dereferenced. An
        // empty database is a success with no list, not a failure.
        LUMO_ROUTERDB_LIST *list = reinterpret_cast<LUMO_ROUTERDB_LIST *>(0x1);
        ASSERT_EQ(1, VLibGetRouterDBList(&list));
        EXPECT_EQ(nullptr, list);
    }
}

TEST_F(RouterDBListTest, GenericModelWithoutVersionFailsTheWholeListing)
{
    // R0 is a valid router that sorts before the broken R1, yet not even this entry is handed out.
    Desc("Acme", "R0", "v1");
    root.WriteFile("/var/lib/portforward/routerdb/Acme/R1/generic", "other=\"x\"\n");
    LUMO_ROUTERDB_LIST sentinel;
    LUMO_ROUTERDB_LIST *list = &sentinel;
    EXPECT_EQ(0, VLibGetRouterDBList(&list));
    // On failure the caller's pointer is not written, so it must not be taken for a new list.
    EXPECT_EQ(&sentinel, list);
    EXPECT_TRUE(root.Logged("incorrect information"));
    EXPECT_TRUE(root.Logged("split router name failed"));
}

TEST_F(RouterDBListTest, EntriesThatCannotBeNamedOrLeaveTheDatabaseAreLeftOut)
{
    Desc("Acme", "R1", "v1");
    // Routers are also named as one text, brand: model (version), which these two names make
    // ambiguous: "Bad: Brand: M (1)" could equally be brand Bad with model "Brand: M".
    Desc("Bad: Brand", "M", "1");
    Desc("Acme", "M(odel", "1");
    // A link to a directory outside the database is not followed.
    root.WriteFile("/var/lib/portforward/outside/M/1/router.des", "[global]\n");
    // The target holds a proper descriptor, so following the link would add an entry with brand
    // Linked.
    ASSERT_EQ(0, symlink(root.Path("/var/lib/portforward/outside").c_str(),
                         root.Path("/var/lib/portforward/routerdb/Linked").c_str()));
    LUMO_ROUTERDB_LIST *list = nullptr;
    ASSERT_EQ(1, VLibGetRouterDBList(&list));
    std::vector<Entry> expected = {{"Acme", "R1", "v1", false}};
    EXPECT_EQ(expected, Entries(list));
    VLibFreeRouterDBList(list);
}

TEST_F(RouterDBListTest, NullArgumentsAreRefused)
{
    // A null argument gives -1, which callers can tell from the 0 of a listing that failed.
    EXPECT_EQ(-1, VLibGetRouterDBList(nullptr));
    EXPECT_TRUE(root.Logged("pplRouterDBList is NULL"));
    // Null is refused here as well, although an empty database yields a null list, so a caller
    // should free only a list it really got.
    EXPECT_EQ(-1, VLibFreeRouterDBList(nullptr));
    EXPECT_TRUE(root.Logged("plRouterDBList is NULL"));
    EXPECT_FALSE(RouterDB::List(nullptr));
    EXPECT_FALSE(RouterDB::FreeList(nullptr));
    EXPECT_EQ(-1, VLibUpdateRouterDBList(nullptr));
    EXPECT_TRUE(root.Logged("pnVersion is NULL"));
}

TEST_F(RouterDBListTest, PlatformNamesMatchTheLayout)
{
    Desc("Acme", "R1 ", "v2");
    root.WriteFile("/var/lib/portforward/routerdb/Acme/R1 /generic", "version=\"v2\"\n");
    VLIBSZLIST *names = nullptr;
    // The return value is the number of names. One version that is also generic makes two: the
    // model alone, then the model with its version in brackets.
    ASSERT_EQ(2, RouterDBList(&names));
    EXPECT_STREQ("Acme: R1 ", VLIBCSzListGet(names, 0));
    EXPECT_STREQ("Acme: R1 (v2)", VLIBCSzListGet(names, 1));
    VLIBCSzListFree(names);
}

}  // namespace
