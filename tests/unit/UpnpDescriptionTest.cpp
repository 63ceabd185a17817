// Identity texts of a UPnP device description: the root device's, whatever else the document holds.
#include "lumoplatform/UpnpDescription.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Feeds small device descriptions to lumo::ParseUpnpDeviceIdentity and checks the manufacturer,
// model name and model number it gives back, or that it refuses the document. Most cases go
// through Parse, which hands over a string's bytes and length; the cases that need a null pointer
// or a shortened length call the library directly. The truncation, length and size cap cases reuse
// kRouterDescription, cut or padded. DecodeXmlEntities is also checked on its own, without a
// document around the text.
bool Parse(const std::string &xml, lumo::UpnpDeviceIdentity &id)
{
    return lumo::ParseUpnpDeviceIdentity(xml.data(), xml.size(), id);
}

// The shape miniupnpd and most routers send: identity first, embedded devices after.
const char *const kRouterDescription =
    "<?xml version=\"1.0\"?>\r\n"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" configId=\"1337\">"
    "<specVersion><major>1</major><minor>1</minor></specVersion>"
    "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
    "<friendlyName>Home router</friendlyName>"
    "<manufacturer>Example Networks</manufacturer>"
    "<modelName>HR-2000</modelName>"
    "<modelNumber>2.3.1</modelNumber>"
    "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
    "<manufacturer>WAN maker</manufacturer><modelName>WAN model</modelName><modelNumber>9</modelNumber>"
    "</device></deviceList></device></root>";

TEST(UpnpDescription, RootDeviceIdentity)
{
    lumo::UpnpDeviceIdentity id;
    ASSERT_TRUE(Parse(kRouterDescription, id));
    // The embedded WANDevice comes later with its own three texts, so these checks fail if the
    // last match in the document wins.
    EXPECT_EQ("Example Networks", id.manufacturer);
    EXPECT_EQ("HR-2000", id.modelName);
    EXPECT_EQ("2.3.1", id.modelNumber);
}

TEST(UpnpDescription, EmbeddedDevicesNeverLendTheirTexts)
{
    // Root texts after the device list, and a root without a model number.
    const std::string xml =
        "<root><device><deviceList><device><manufacturer>Inner</manufacturer><modelName>Inner model</modelName>"
        "<modelNumber>7</modelNumber></device></deviceList>"
        "<manufacturer>Outer</manufacturer><modelName>Outer model</modelName></device></root>";
    lumo::UpnpDeviceIdentity id;
    ASSERT_TRUE(Parse(xml, id));
    EXPECT_EQ("Outer", id.manufacturer);
    EXPECT_EQ("Outer model", id.modelName);
    // The embedded device has the number 7, so an empty text here shows that a value missing from
    // the root is not borrowed from a nested device.
    EXPECT_EQ("", id.modelNumber);
}

TEST(UpnpDescription, TextForms)
{
    struct Case {
        const char *what;
        const char *manufacturer;  // element content as written
        // Decoded text in UTF-8: &#233; is U+00E9 and becomes the bytes C3 A9, &#x4E2D; becomes E4
        // B8 AD.
        const char *expected;
    } cases[] = {
        {"white space around", "\n\t  Lumora Inc.  \r\n", "Lumora Inc."},
        {"predefined entities", "A&amp;B &lt;x&gt; &quot;q&quot; &apos;s&apos;", "A&B <x> \"q\" 's'"},
        {"numeric entities", "Caf&#233; &#x4E2D;", "Caf\xC3\xA9 \xE4\xB8\xAD"},
        {"unknown entity kept", "R&D &nbsp;x", "R&D &nbsp;x"},
        {"CDATA kept literally", "<![CDATA[A&amp;<B>]]>", "A&amp;<B>"},
        {"comment inside", "Net<!-- vendor -->Gear", "NetGear"},
        {"empty element", "", ""},
    };
    for (const Case &c : cases) {
        std::string xml = std::string("<root><device><manufacturer>") + c.manufacturer +
                          "</manufacturer><modelName>M</modelName></device></root>";
        lumo::UpnpDeviceIdentity id;
        ASSERT_TRUE(Parse(xml, id)) << c.what;
        EXPECT_EQ(c.expected, id.manufacturer) << c.what;
        // The model name follows the tested element, so it also shows that parsing picks up
        // correctly after each form of content.
        EXPECT_EQ("M", id.modelName) << c.what;
    }
}

TEST(UpnpDescription, PrefixesAttributesAndSelfClosingElements)
{
    // The attribute values hold ">" and "/>" inside quotes; ending the tag at the first ">" would
    // cut the device element short or take it for self-closing.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><!DOCTYPE root>"
        "<u:root xmlns:u=\"urn:schemas-upnp-org:device-1-0\"><u:device a=\"x>y\" b='1/>'>"
        "<u:iconList/><u:manufacturer>Prefixed</u:manufacturer><u:modelName >Name</u:modelName >"
        "<u:modelNumber>1.0</u:modelNumber></u:device></u:root>";
    lumo::UpnpDeviceIdentity id;
    ASSERT_TRUE(Parse(xml, id));
    EXPECT_EQ("Prefixed", id.manufacturer);
    EXPECT_EQ("Name", id.modelName);
    EXPECT_EQ("1.0", id.modelNumber);
}

TEST(UpnpDescription, DocumentsWithoutARootDevice)
{
    // Besides empty and non-XML input, these lack a device under root, have a device that is
    // itself the outermost element, close manufacturer with the wrong tag, or stop inside the
    // first tag.
    const char *const cases[] = {
        "",
        "not xml at all",
        "<root><specVersion><major>1</major></specVersion></root>",
        "<device><manufacturer>No root</manufacturer></device>",
        "<root><device><manufacturer>Broken</modelName></device></root>",
        "<root",
    };
    for (const char *xml : cases) {
        lumo::UpnpDeviceIdentity id;
        EXPECT_FALSE(Parse(xml, id)) << xml;
    }
    lumo::UpnpDeviceIdentity id;
    // A null pointer with a non-zero length must be refused before any byte is read.
    EXPECT_FALSE(lumo::ParseUpnpDeviceIdentity(nullptr, 10, id));
}

TEST(UpnpDescription, TruncatedAfterTheIdentityStillCounts)
{
    std::string xml(kRouterDescription);
    // "<deviceList>" is 12 characters, so the 20 kept also cover the 8 of "<device>": the text
    // stops just inside the embedded device, with nothing closed.
    xml.resize(xml.find("<deviceList>") + 20);
    lumo::UpnpDeviceIdentity id;
    ASSERT_TRUE(Parse(xml, id));
    EXPECT_EQ("Example Networks", id.manufacturer);
    EXPECT_EQ("2.3.1", id.modelNumber);
}

TEST(UpnpDescription, ReadsOnlyTheGivenLength)
{
    std::string xml(kRouterDescription);
    // The cut falls inside "Example Networks" while the buffer itself goes on, so reading past the
    // given length would show up in the manufacturer.
    size_t cut = xml.find("<manufacturer>") + strlen("<manufacturer>Example");
    lumo::UpnpDeviceIdentity id;
    ASSERT_TRUE(lumo::ParseUpnpDeviceIdentity(xml.data(), cut, id));
    EXPECT_EQ("Example", id.manufacturer);
    EXPECT_EQ("", id.modelName);
}

}  // namespace

namespace {

// A description padded with a comment to the given size.
std::string PaddedTo(size_t size)
{
    std::string doc = kRouterDescription;
    std::string open = "<!--", close = "-->";
    // The spaces fill what the document and the 7 comment delimiter characters leave, making the
    // result exactly size bytes. A size below that sum would wrap the unsigned subtraction.
    doc += open + std::string(size - doc.size() - open.size() - close.size(), ' ') + close;
    return doc;
}

}  // namespace

TEST(UpnpDescription, DocumentsAboveTheCapAreRefused)
{
    lumo::UpnpDeviceIdentity id;
    // The cap itself is still accepted; one byte more is refused.
    EXPECT_TRUE(Parse(PaddedTo(lumo::kMaxUpnpDescriptionBytes), id));
    EXPECT_EQ("HR-2000", id.modelName);
    EXPECT_FALSE(Parse(PaddedTo(lumo::kMaxUpnpDescriptionBytes + 1), id));
}

// An "&" without its ";" close by stays as written; the ";" is looked for only a few
// characters ahead, so a text of many "&" is read in one pass.
TEST(UpnpDescription, AmpersandsWithoutEntityStayAsWritten)
{
    std::string many(lumo::kMaxUpnpDescriptionBytes / 2, '&');
    EXPECT_EQ(many + ";", lumo::DecodeXmlEntities(many + ";"));
    // "&amp c;" does have a ";" nearby, but "amp c" names no entity, so it stays while the proper
    // "&amp;" is decoded.
    EXPECT_EQ("a & b &amp c; d", lumo::DecodeXmlEntities("a &amp; b &amp c; d"));
    // 12345678901 lies far above the last Unicode code point, 1114111; the reference stays as text
    // while its neighbours decode.
    EXPECT_EQ("<&#12345678901;>", lumo::DecodeXmlEntities("&lt;&#12345678901;&gt;"));
}
