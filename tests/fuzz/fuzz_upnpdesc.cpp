// UPnP device description reader: any document read within its bounds, no crash, no hang.
#include "FuzzSupport.hpp"

#include "lumoplatform/UpnpDescription.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly size bytes without a terminating zero: a read past it is caught.
    std::unique_ptr<char[]> copy(new char[size ? size : 1]);
    if (size > 0)
        memcpy(copy.get(), data, size);
    lumo::UpnpDeviceIdentity id;
    if (lumo::ParseUpnpDeviceIdentity(copy.get(), size, id)) {
        LUMO_FUZZ_CHECK(id.manufacturer.size() <= size);
        LUMO_FUZZ_CHECK(id.modelName.size() <= size);
        LUMO_FUZZ_CHECK(id.modelNumber.size() <= size);
    }
    return 0;
}
