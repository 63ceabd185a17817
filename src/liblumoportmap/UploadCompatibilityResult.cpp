// Upload of a recorded compatibility result: three key-value files packed into a tgz and
// posted to the report server under HTTP digest authentication.
#include "lumoportmap/UpnpCompatibility.h"

#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/VlibcPtr.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumoreport.h"
#include "lumoplatform/vlibc.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char kProgressFile[] = "/tmp/upnp_test.progress";
const char kRouterFile[] = "/tmp/router.conf";
// Relative: lands in the caller's working directory.
const char kVersionFile[] = "upload_version";
const char kTar[] = "/bin/tar";
const char kCurl[] = "/usr/bin/curl";
const char kCurlConfigTemplate[] = "/tmp/lumo_upload_XXXXXX";
const int kListCapacity = 1024;
const int kHashCapacity = 1024;
const size_t kAccountMax = 511;
const size_t kFormFieldSize = 4096;
const size_t kBrandFileNameMax = 200;
const char kConnectTimeout[] = "10";
const char kMaxTime[] = "120";

struct UploadSection {
    std::string name;
    std::string brand, model, version;
    std::string support, supportChangePort, max, failPorts;
};

std::string Value(const VLIBSZHASH *hash, const char *key)
{
    const char *value = VLIBCSzHashGetValue(hash, key);
    return value ? value : "";
}

// Brand, model and version of "brand/model/version"; empty parts are skipped.
bool SplitName(UploadSection &s)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= s.name.size() && parts.size() < 3) {
        size_t end = s.name.find('/', pos);
        if (end == std::string::npos)
            end = s.name.size();
        if (end > pos)
            parts.push_back(s.name.substr(pos, end - pos));
        pos = end + 1;
    }
    const char *const what[] = {"brand", "model", "version"};
    std::string *const out[] = {&s.brand, &s.model, &s.version};
    for (size_t i = 0; i < 3; ++i) {
        if (i >= parts.size()) {
            LUMOPFDLog(3, "(%s:%d)parse szSecName=%s for %s failed", LUMO_POS, s.name.c_str(), what[i]);
            return false;
        }
        *out[i] = parts[i];
    }
    return true;
}

// The first section of the upload file.
bool LoadSection(UploadSection &s)
{
    lumo::SzListPtr names(VLIBCSzListAlloc(kListCapacity));
    if (!names) {
        LUMOPFDLog(3, "(%s:%d)Failed to VLIBCSzListAlloc, errno=0X%X", LUMO_POS, VLIBCErrGet());
        return false;
    }
    VLIBSZLIST *list = names.release();
    int count = VLIBCFileEnumSection(LUMO_UPNP_DB_UPLOAD, &list);
    names.reset(list);
    if (count <= 0) {
        LUMOPFDLog(3, "(%s:%d)no entry=%d", LUMO_POS, count);
        return false;
    }
    const char *first = VLIBCSzListGet(names.get(), 0);
    if (first == nullptr)
        return false;
    s.name = first;
    lumo::SzHashPtr hash(VLIBCSzHashAlloc(kHashCapacity));
    if (!hash) {
        LUMOPFDLog(3, "(%s:%d)failed to VLIBCSzHashAlloc, lumo_error=[%X]", LUMO_POS, VLIBCErrGet());
        return false;
    }
    VLIBSZHASH *raw = hash.release();
    int found = VLIBCFileGetSection(LUMO_UPNP_DB_UPLOAD, s.name.c_str(), &raw);
    hash.reset(raw);
    if (found <= 0) {
        LUMOPFDLog(3, "(%s:%d)fail to get section file=%s szSecName=%s", LUMO_POS, LUMO_UPNP_DB_UPLOAD,
                   s.name.c_str());
        return false;
    }
    if (!SplitName(s))
        return false;
    s.support = Value(hash.get(), "support");
    s.supportChangePort = Value(hash.get(), "support_change_port");
    s.max = Value(hash.get(), "max");
    s.failPorts = Value(hash.get(), "fail_ports");
    LUMOPFDLog(6, "(%s:%d)szSecName=%s brand=%s, model=%s, version=%s", LUMO_POS, s.name.c_str(), s.brand.c_str(),
               s.model.c_str(), s.version.c_str());
    return true;
}

// "max" as a number: -1 unless it starts with a decimal digit.
std::string MaxText(const std::string &max)
{
    if (max.empty() || !isdigit(static_cast<unsigned char>(max[0])))
        return "-1";
    errno = 0;
    long long value = strtoll(max.c_str(), nullptr, 10);
    if (errno == ERANGE)
        value = LLONG_MAX;
    return std::to_string(value);
}

struct KeyValue {
    const char *key;
    std::string value;
};

bool WriteKeys(const char *path, const std::vector<KeyValue> &keys)
{
    for (const KeyValue &kv : keys) {
        if (VLIBCFileSetKeyValue(path, kv.key, kv.value.c_str(), 0) < 0) {
            LUMOPFDLog(3, "(%s:%d)VLIBCFileSetKeyValue(%s) failed[0x%04X %s:%d]", LUMO_POS, kv.key,
                       VLIBC_ERR_TRIPLE);
            return false;
        }
    }
    return true;
}

bool WriteFiles(const UploadSection &s)
{
    unlink(lumo::RootPath(kProgressFile).c_str());
    if (!WriteKeys(kProgressFile, {{"support", s.support},
                                   {"support_change_port", s.supportChangePort},
                                   {"max", MaxText(s.max)}}))
        return false;
    unlink(lumo::RootPath(kRouterFile).c_str());
    if (!WriteKeys(kRouterFile, {{"brand", s.brand},
                                 {"model", s.model},
                                 {"version", s.version},
                                 {"router_type", "upnp"},
                                 {"fail_ports", s.failPorts}}))
        return false;
    unlink(kVersionFile);
    VLIBCFileTouch(kVersionFile);
    return WriteKeys(kVersionFile, {{"version", "2"}});
}

// The brand as part of a file name: letters, digits, ".", "_" and "-" kept, anything else
// (a "/" above all, and the ";" and "," that curl's form syntax reads) becomes "_".
std::string FileNameSafe(const std::string &brand)
{
    std::string out;
    for (char c : brand.substr(0, kBrandFileNameMax))
        out += isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ? c : '_';
    return out;
}

int Run(const char *program, std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return VLIBCExecv(program, argv.data(), 1);
}

// Members keep the device's own names (tmp/router.conf, tmp/upnp_test.progress,
// upload_version) under any root prefix.
bool Pack(const std::string &package)
{
    std::string root = lumo::RootPrefix();
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        LUMOPFDLog(3, "(%s:%d)getcwd failed, errno=%d", LUMO_POS, errno);
        return false;
    }
    if (Run(kTar, {kTar, "-zcvf", lumo::RootPath(package), "-C", root.empty() ? "/" : root, kRouterFile + 1,
                   kProgressFile + 1, "-C", cwd, kVersionFile}) != 0) {
        LUMOPFDLog(3, "(%s:%d)failed to tar test upnp router result![0x%04X %s:%d]", LUMO_POS, VLIBC_ERR_TRIPLE);
        return false;
    }
    if (!VLIBCFileExist(package.c_str())) {
        LUMOPFDLog(3, "(%s:%d)can't found result file [%s]", LUMO_POS, package.c_str());
        return false;
    }
    return true;
}

// A text as a quoted value of curl's config syntax.
std::string CurlQuoted(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c; break;
        }
    }
    return out + "\"";
}

// The account goes to curl in a config file only we can read, never on its command line;
// the file is removed when this goes out of scope.
class CurlAccountFile {
public:
    bool Create(const std::string &account)
    {
        std::string tmpl = lumo::RootPath(kCurlConfigTemplate);
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        int fd = mkostemp(name.data(), O_CLOEXEC);  // mode 0600
        if (fd < 0) {
            LUMOPFDLog(3, "(%s:%d)cannot create the upload account file, errno=%d", LUMO_POS, errno);
            return false;
        }
        path_ = name.data();
        std::string config = "user = " + CurlQuoted(account) + "\n";
        bool ok = fchmod(fd, 0600) == 0 && lumo::WriteAllFd(fd, config.data(), config.size());
        close(fd);
        if (!ok)
            LUMOPFDLog(3, "(%s:%d)cannot write the upload account file, errno=%d", LUMO_POS, errno);
        return ok;
    }
    ~CurlAccountFile()
    {
        if (!path_.empty())
            unlink(path_.c_str());
    }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

// A password kept in a settings file that other users can read is not used, as ssh does with
// a private key: sending it would only confirm a leaked secret.
bool SettingsFileIsPrivate()
{
    struct stat st;
    if (stat(lumo::RootPath(LUMO_PF_SETTINGS_FILE).c_str(), &st) != 0 || (st.st_mode & 077) == 0)
        return true;
    LUMOPFDLog(3, "(%s:%d)upload account refused: %s holds upload_password and is readable by others (mode %04o)",
               LUMO_POS, LUMO_PF_SETTINGS_FILE, static_cast<unsigned>(st.st_mode & 07777));
    return false;
}

// The upload address as curl gets it, and the one protocol curl may use for it. A value
// without a scheme goes over https; plain http only when the setting names it; any other
// scheme is refused.
bool UploadUrl(const std::string &setting, std::string &url, std::string &proto)
{
    if (setting.empty()) {
        LUMOPFDLog(3, "(%s:%d)report server is not set (report_server)", LUMO_POS);
        return false;
    }
    size_t sep = setting.find("://");
    if (sep == std::string::npos) {
        url = "https://" + setting;
        proto = "=https";
        return true;
    }
    std::string scheme = setting.substr(0, sep);
    for (char &c : scheme)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (scheme != "https" && scheme != "http") {
        LUMOPFDLog(3, "(%s:%d)report server [%s] refused: only https, or http named in the setting", LUMO_POS,
                   setting.c_str());
        return false;
    }
    if (scheme == "http")
        LUMOPFDLog(4, "(%s:%d)report server [%s] is plain http, as the setting says", LUMO_POS, setting.c_str());
    url = setting;
    proto = "=" + scheme;
    return true;
}

// Runs curl; the HTTP status of the answer when curl succeeded, else -1.
int RunCurl(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    FILE *out = VLIBCPopenv(kCurl, "r", argv.data());
    if (out == nullptr)
        return -1;
    char code[16] = {0};
    size_t n = fread(code, 1, sizeof(code) - 1, out);
    char rest[256];
    while (fread(rest, 1, sizeof(rest), out) > 0) {
    }
    if (VLIBCPclose(out) != 0 || n != 3)
        return -1;
    for (size_t i = 0; i < 3; ++i)
        if (!isdigit(static_cast<unsigned char>(code[i])))
            return -1;
    return atoi(code);
}

bool Post(const std::string &package)
{
    std::string url, proto;
    if (!UploadUrl(GetUPnPReportServer(), url, proto))
        return false;
    std::string user = lumo::SettingGet("upload_user");
    std::string password = lumo::SettingGet("upload_password");
    if (user.empty()) {
        LUMOPFDLog(3, "(%s:%d)upload account is not set (upload_user)", LUMO_POS);
        return false;
    }
    if (!password.empty() && !SettingsFileIsPrivate())
        return false;
    std::string account = user + ":" + password;
    if (account.size() > kAccountMax) {
        LUMOPFDLog(3, "(%s:%d)upload account is longer than %zu characters", LUMO_POS, kAccountMax);
        return false;
    }
    std::string realPackage = lumo::RootPath(package);
    char szForm[kFormFieldSize];
    int n = snprintf(szForm, sizeof(szForm), "uploadedfile=@%s;filename=%s", realPackage.c_str(),
                     realPackage.c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof(szForm)) {
        LUMOPFDLog(3, "(%s:%d)package path too long [%s]", LUMO_POS, realPackage.c_str());
        return false;
    }
    CurlAccountFile accountFile;
    if (!accountFile.Create(account))
        return false;
    // --fail: an answer of 401 or 500 is a failed upload. A redirect is one as well: the result
    // was not taken where it was sent (curl follows none and reports it as done), so only a 2xx
    // status counts. --url: the address is never read as an option.
    int status = RunCurl({kCurl, "--digest", "-K", accountFile.Path(), "-F", szForm, "--fail", "--silent",
                          "--show-error", "--proto", proto, "--connect-timeout", kConnectTimeout, "--max-time",
                          kMaxTime, "-o", "/dev/null", "--write-out", "%{http_code}", "--url", url});
    if (status < 200 || status > 299) {
        if (status > 0)
            LUMOPFDLog(4, "(%s:%d)report server answered HTTP %d", LUMO_POS, status);
        LUMOPFDLog(3, "(%s:%d)upload upnp router info failed", LUMO_POS);
        return false;
    }
    return true;
}

}  // namespace

int VLibUploadCompatibilityResult()
{
    UploadSection section;
    if (!LoadSection(section) || !WriteFiles(section))
        return -1;
    char package[LUMO_TEXT_SIZE];
    snprintf(package, sizeof(package), "/tmp/%s_%ld.tgz", FileNameSafe(section.brand).c_str(),
             static_cast<long>(time(nullptr)));
    if (!Pack(package) || !Post(package))
        return -1;
    return 0;
}
