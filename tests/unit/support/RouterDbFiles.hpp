// Helpers for tests of the router configuration and the router databases: a loopback download
// server that serves files from <root>/srv, a signing key pair for database bundles, and short writers for
// router.conf and descriptors.
#ifndef LUMO_TESTS_ROUTERDBFILES_HPP
#define LUMO_TESTS_ROUTERDBFILES_HPP

#include "TestRoot.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lumotest {

// One key="value" line of settings.conf set, the other lines kept.
inline void SetSetting(const TestRoot &root, const std::string &key, const std::string &value)
{
    const std::string path = "/etc/portforward/settings.conf";
    std::string kept;
    if (root.Exists(path)) {
        std::istringstream lines(root.ReadFile(path));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(key + "=", 0) != 0)
                kept += line + "\n";
    }
    root.WriteFile(path, kept + key + "=\"" + value + "\"\n");
}

// The router database download server on loopback: GET /NAME answers the file <root>/srv/NAME
// (404 when there is none), or with Trickle() one byte of it every trickleMs. The constructor
// points routerdb_url at it; Requests() gives the paths asked for, in order.
class DbServer {
public:
    explicit DbServer(const TestRoot &root) : root_(root)
    {
        root.MakeDir("/srv");
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            ADD_FAILURE() << "database server: " << strerror(errno);
            return;
        }
        port_ = ntohs(addr.sin_port);
        SetSetting(root, "routerdb_url", Url());
        thread_ = std::thread([this] { Serve(); });
    }
    ~DbServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void Trickle(int ms) { trickleMs_ = ms; }
    std::vector<std::string> Requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    void ClearRequests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.clear();
    }

private:
    void Serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            Answer(c);
            close(c);
        }
    }
    void Answer(int c)
    {
        std::string request;
        char buf[2048];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
            pollfd q{c, POLLIN, 0};
            ssize_t n = poll(&q, 1, 2000) > 0 ? recv(c, buf, sizeof(buf), 0) : -1;
            if (n <= 0)
                return;
            request.append(buf, static_cast<size_t>(n));
        }
        std::string path = request.compare(0, 4, "GET ") == 0 ? request.substr(4, request.find(' ', 4) - 4) : "";
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(path);
        }
        std::string name = path.substr(path.rfind('/') + 1);
        std::string reply;
        if (!name.empty() && root_.Exists("/srv/" + name)) {
            std::string body = root_.ReadFile("/srv/" + name);
            reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
        } else {
            reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        if (trickleMs_ <= 0) {
            (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            return;
        }
        for (size_t i = 0; i < reply.size() && !stop_; ++i) {
            if (send(c, reply.data() + i, 1, MSG_NOSIGNAL) != 1)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(trickleMs_));
        }
    }

    const TestRoot &root_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> trickleMs_{0};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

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

// settings.conf naming the key that bundles are checked with (other settings kept).
inline void WriteSignKeySetting(const TestRoot &root, const std::string &keyText)
{
    SetSetting(root, "routerdb_sign_key", keyText);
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
