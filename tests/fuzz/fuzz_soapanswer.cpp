// SOAP answer reader of the UPnP client: any body read within its bounds, no crash, no hang;
// what it hands on is trimmed and no longer than the body.
#include "FuzzSupport.hpp"

#include "SoapReader.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool Padded(const std::string &value)
{
    const std::string space = " \t\r\n";
    return !value.empty() && (space.find(value.front()) != std::string::npos ||
                              space.find(value.back()) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string body(reinterpret_cast<const char *>(data), size);
    lumo::upnp::SoapReply reply;
    lumo::upnp::ReadSoapAnswer(body, "AddPortMappingResponse", reply);
    for (const auto &kv : reply.values) {
        LUMO_FUZZ_CHECK(kv.second.size() <= size);
        LUMO_FUZZ_CHECK(!Padded(kv.second));
    }
    int code = lumo::upnp::FaultCode(reply);
    LUMO_FUZZ_CHECK(code >= 0 && code < 100000);
    LUMO_FUZZ_CHECK(!reply.response || body.find("AddPortMappingResponse") != std::string::npos);
    LUMO_FUZZ_CHECK(!reply.fault || body.find("Fault") != std::string::npos);
    return 0;
}
