// Password cipher: libsodium secret box under the device key in secret.key.
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/vlibccrypt.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/vlibc.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Turns a text into "sb1:" plus base64 of nonce, MAC and ciphertext, and back again. Both
// directions get the device key through LoadKey, which reads it from disk on every call into a Key
// that lives no longer than the call. A sealed text therefore opens only while the key file that
// sealed it is still in place. Failures return 0 and leave the reason in the thread's error code.
const char kPrefix[] = "sb1:";
const size_t kPrefixLen = sizeof(kPrefix) - 1;

// Wipes the key on every way out.
struct Key {
    unsigned char bytes[crypto_secretbox_KEYBYTES];
    Key() { sodium_memzero(bytes, sizeof(bytes)); }
    ~Key() { sodium_memzero(bytes, sizeof(bytes)); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
};

// read() may deliver less than asked, so the loop goes on from where it stopped. End of file
// before len bytes counts as a failure.
bool ReadExact(int fd, unsigned char *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// 1 read, 0 no key file yet, -1 unusable key file.
int ReadKey(const std::string &realPath, Key &key)
{
    // O_NOFOLLOW makes a symbolic link at the key's path an error instead of following it. Only
    // ENOENT gives 0, because that answer is what lets LoadKey create a key; an unreadable key
    // must not pass for a missing one.
    int fd = open(realPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        VLIBCErrSet(errno == EACCES ? VLIBC_ERR_PERMISSION : VLIBC_ERR_IO);
        return -1;
    }
    struct stat st;
    // The size must match exactly: ReadExact alone would accept the first bytes of a longer file.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              st.st_size == static_cast<off_t>(sizeof(key.bytes)) && ReadExact(fd, key.bytes, sizeof(key.bytes));
    close(fd);
    if (!ok) {
        VLIBCErrSet(VLIBC_ERR_FORMAT);
        return -1;
    }
    return 1;
}

// Writes a fresh key to a private temporary file and links it into place. link() fails when
// another process got there first, so concurrent first uses end up with one key, and nobody
// ever reads a half-written key file.
bool CreateKey(const std::string &realPath)
{
    size_t slash = realPath.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !lumo::MakeDirsReal(realPath.substr(0, slash))) {
        VLIBCErrSet(VLIBC_ERR_IO);
        return false;
    }
    // The temporary name stays in the key's directory because link() cannot cross file systems.
    // mkostemp fills in the X characters, hence the writable, terminated copy.
    std::string tmpl = realPath + ".tmpXXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        VLIBCErrSet(VLIBC_ERR_IO);
        return false;
    }
    Key fresh;
    randombytes_buf(fresh.bytes, sizeof(fresh.bytes));
    // The key is flushed before link() gives it its final name, so that name never refers to
    // unflushed contents.
    bool ok = fchmod(fd, 0600) == 0 && lumo::WriteAllFd(fd, fresh.bytes, sizeof(fresh.bytes)) && fsync(fd) == 0;
    // close() stands first so that it runs even when an earlier step failed.
    ok = close(fd) == 0 && ok;
    // EEXIST counts as success: the other process's key stays, and the fresh one goes away with
    // the temporary file.
    if (ok && link(name.data(), realPath.c_str()) != 0 && errno != EEXIST)
        ok = false;
    unlink(name.data());
    if (!ok)
        VLIBCErrSet(VLIBC_ERR_IO);
    return ok;
}

// Sealing makes the key on first use; opening never does (a new key opens nothing).
bool LoadKey(Key &key, bool create)
{
    // sodium_init() returns 1 when it has already run, so only a negative result is a failure.
    if (sodium_init() < 0) {
        VLIBCErrSet(VLIBC_ERR_IO);
        return false;
    }
    std::string realPath = lumo::RootPath(VLIBC_CRYPT_KEY_FILE);
    int r = ReadKey(realPath, key);
    if (r == 0 && create) {
        if (!CreateKey(realPath))
            return false;
        // The key is read back from the file because the one in place may be another process's.
        r = ReadKey(realPath, key);
    }
    if (r != 1) {
        if (r == 0)
            VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
        return false;
    }
    return true;
}

int Fail(int code)
{
    VLIBCErrSet(code);
    return 0;
}

}  // namespace

extern "C" {

// nOutSize includes the terminating NUL. szOut is written only once the whole result is known to
// fit.
int VLIBCCryptSzEncrypt(const char *szPlain, char *szOut, int nOutSize)
{
    if (szPlain == nullptr || szOut == nullptr || nOutSize < 1)
        return Fail(VLIBC_ERR_BAD_PARAMETER);
    Key key;
    if (!LoadKey(key, true))
        return 0;
    size_t plainLen = strlen(szPlain);
    std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plainLen);
    unsigned char *nonce = sealed.data();
    // A new random nonce per call makes equal texts seal differently. It is no secret and travels
    // in front, where opening finds it.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char *>(szPlain),
                          plainLen, nonce, key.bytes);
    // The macro counts the NUL. A 5-character text seals to 24 + 16 + 5 = 45 bytes, which take 60
    // base64 characters, so nOutSize must be at least 4 + 61 = 65.
    size_t encodedLen = sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL);
    if (kPrefixLen + encodedLen > static_cast<size_t>(nOutSize))
        return Fail(VLIBC_ERR_BUFFER_TOO_SMALL);
    memcpy(szOut, kPrefix, kPrefixLen);
    sodium_bin2base64(szOut + kPrefixLen, encodedLen, sealed.data(), sealed.size(), sodium_base64_VARIANT_ORIGINAL);
    return 1;
}

int VLIBCCryptSzDecrypt(const char *szSealed, char *szOut, int nOutSize)
{
    if (szSealed == nullptr || szOut == nullptr || nOutSize < 1)
        return Fail(VLIBC_ERR_BAD_PARAMETER);
    if (strncmp(szSealed, kPrefix, kPrefixLen) != 0)
        return Fail(VLIBC_ERR_FORMAT);
    const char *encoded = szSealed + kPrefixLen;
    size_t encodedLen = strlen(encoded);
    // Four characters decode to three bytes; the extra 3 covers the remainder the division drops.
    // 60 characters give room for 48 bytes.
    std::vector<unsigned char> sealed(encodedLen / 4 * 3 + 3);
    size_t sealedLen = 0;
    // With no end pointer passed, trailing characters that are not base64 make the decoding fail.
    // The minimum length keeps the subtraction for plainLen from wrapping.
    if (sodium_base642bin(sealed.data(), sealed.size(), encoded, encodedLen, nullptr, &sealedLen, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        sealedLen < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return Fail(VLIBC_ERR_FORMAT);
    size_t plainLen = sealedLen - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
    if (plainLen + 1 > static_cast<size_t>(nOutSize))
        return Fail(VLIBC_ERR_BUFFER_TOO_SMALL);
    Key key;
    if (!LoadKey(key, false))
        return 0;
    std::vector<unsigned char> plain(plainLen + 1);
    // A wrong key and altered bytes both fail the MAC check here. Decrypting into a scratch buffer
    // keeps szOut untouched until the check has passed.
    if (crypto_secretbox_open_easy(plain.data(), sealed.data() + crypto_secretbox_NONCEBYTES,
                                   sealedLen - crypto_secretbox_NONCEBYTES, sealed.data(), key.bytes) != 0) {
        sodium_memzero(plain.data(), plain.size());
        return Fail(VLIBC_ERR_FORMAT);
    }
    memcpy(szOut, plain.data(), plainLen);
    szOut[plainLen] = '\0';
    sodium_memzero(plain.data(), plain.size());
    return 1;
}

}  // extern "C"
