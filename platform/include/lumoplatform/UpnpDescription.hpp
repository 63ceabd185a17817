// Identity of a UPnP device from its description document (the root device's manufacturer,
// modelName and modelNumber). Used by the UPnP client; kept apart so it can be tested alone.
#ifndef LUMOPLATFORM_UPNPDESCRIPTION_HPP
#define LUMOPLATFORM_UPNPDESCRIPTION_HPP

#include <cstddef>
#include <string>

namespace lumo {

struct UpnpDeviceIdentity {
    std::string manufacturer;
    std::string modelName;
    std::string modelNumber;
};

// Reads the texts of the root device (root/device/...), not those of embedded devices.
// Entities are decoded and surrounding white space removed. False when the document has no
// root device element or its elements do not nest before the root device ends; a document
// cut short after the texts still gives them.
bool ParseUpnpDeviceIdentity(const char *xml, size_t len, UpnpDeviceIdentity &out);

// Documents above this size are not read: no gateway's description comes near it.
const size_t kMaxUpnpDescriptionBytes = 64 * 1024;

// XML text with the predefined and numeric entities decoded; anything else kept as written.
std::string DecodeXmlEntities(const std::string &raw);
// Element name without a namespace prefix ("dev:manufacturer" is "manufacturer").
std::string XmlLocalName(const std::string &name);

}  // namespace lumo

#endif
