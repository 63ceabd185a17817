// Helpers for tests of the router configuration and the router databases: a fake wget that
// serves files from <root>/srv, a signing key pair for database bundles, and short writers for
// router.conf and descriptors.
#ifndef LUMO_TESTS_ROUTERDBFILES_HPP
#define LUMO_TESTS_ROUTERDBFILES_HPP

#include "TestRoot.hpp"

#include <sodium.h>
#include <string>

namespace lumotest {

// /usr/bin/wget that records its arguments (calls/wget.log), and for "-O file" writes the
// file <root>/srv/<last part of the URL> into it; a missing one fails with status 8 after
// leaving a partial file, as wget does.
inline void InstallFakeWget(const TestRoot &root)
{
    root.MakeDir("/srv");
    root.InstallProgram("/usr/bin/wget",
                        "echo \"$*\" >> \"" + root.Path("/calls/wget.log") +
                            "\"\n"
                            "url=\"$1\"; out=\"\"; prev=\"\"\n"
                            "for a in \"$@\"; do [ \"$prev\" = \"-O\" ] && out=\"$a\"; prev=\"$a\"; done\n"
                            "src=\"" +
                            root.Path("/srv") +
                            "/${url##*/}\"\n"
                            "if [ ! -f \"$src\" ]; then echo partial > \"$out\"; exit 8; fi\n"
                            "cat \"$src\" > \"$out\"");
}

inline void ServeFile(const TestRoot &root, const std::string &name, const std::string &content)
{
    root.WriteFile("/srv/" + name, content);
}

inline std::string Base64(const unsigned char *bytes, size_t size)
{
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&out[0], out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating null
    return out;
}

// A fresh Ed25519 key pair, as the database publisher holds it.
struct BundleSigner {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];

    BundleSigner()
    {
        if (sodium_init() < 0)
            ADD_FAILURE() << "sodium_init failed";
        crypto_sign_keypair(publicKey, secretKey);
    }
    std::string PublicKeyText() const { return Base64(publicKey, sizeof(publicKey)); }
    // Signature text as it is served: base64 and a line end.
    std::string Sign(const std::string &bundle) const
    {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char *>(bundle.data()), bundle.size(),
                             secretKey);
        return Base64(sig, sizeof(sig)) + "\n";
    }
};

// settings.conf naming the key that bundles are checked with.
inline void WriteSignKeySetting(const TestRoot &root, const std::string &keyText)
{
    root.WriteFile("/etc/portforward/settings.conf", "routerdb_sign_key=\"" + keyText + "\"\n");
}

// routerdb.bundle and its signature by the signer.
inline void ServeSignedBundle(const TestRoot &root, const BundleSigner &signer, const std::string &bundle)
{
    ServeFile(root, "routerdb.bundle", bundle);
    ServeFile(root, "routerdb.bundle.sig", signer.Sign(bundle));
}

inline std::string DescPath(const std::string &brand, const std::string &model, const std::string &version)
{
    return "/var/lib/portforward/routerdb/" + brand + "/" + model + "/" + version + "/router.des";
}

// router.conf with one section for the gateway naming a router-database entry.
inline void WriteRouterConf(const TestRoot &root, const std::string &gateway, const std::string &brand,
                            const std::string &model, const std::string &version)
{
    root.WriteFile("/etc/portforward/router.conf", "[" + gateway + "]\nbrand=\"" + brand + "\"\nmodel=\"" + model +
                                                       "\"\nversion=\"" + version + "\"\n");
}

// Number of log messages equal to the text (position prefix removed).
inline int CountLogged(const TestRoot &root, const std::string &message)
{
    int n = 0;
    for (const auto &m : root.LogMessages())
        n += m == message ? 1 : 0;
    return n;
}

}  // namespace lumotest

#endif
