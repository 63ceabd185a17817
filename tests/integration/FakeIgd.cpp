/*
 * Runs a small HTTP server on one thread: Serve accepts a connection, Handle reads one request and
 * answers it, and Serve closes it. A GET is answered with the device description; any other
 * request is taken as a SOAP call, recorded, and handed to the script whose answer is framed and
 * delivered. Connections are served one after another, so a slow delivery holds up the next
 * client. The mutex guards the recorded requests, the description settings and the fetch count,
 * while framing, delay and the stop flag are atomics the test may change while the thread runs.
 */
#include "FakeIgd.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumoit {

namespace {

const char *const kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The connection service sits two device levels below the root. The WANDevice has a manufacturer
// of its own, so a client must take the root device's element to get "Fake & Co", which also has
// to be unescaped.
const char *const kDescription =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
    "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
    "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
    "<manufacturer>Fake &amp; Co</manufacturer><modelName>Scripted IGD</modelName><modelNumber>0.9</modelNumber>"
    "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
    "<manufacturer>Inner</manufacturer><deviceList><device>"
    "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>"
    "<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>"
    "</service></serviceList></device></deviceList></device></deviceList></device></root>";

// Takes the first match only, and gives "" when either marker is missing, so an absent element and
// an empty one look the same to the caller.
std::string Between(const std::string &text, const std::string &open, const std::string &close)
{
    size_t start = text.find(open);
    if (start == std::string::npos)
        return std::string();
    start += open.size();
    // The search starts behind the opening marker, so both markers may be the same text: with two
    // spaces, "POST /ctl/IPConn HTTP/1.1" gives "/ctl/IPConn".
    size_t end = text.find(close, start);
    return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// Succeeds once the head is complete, even if the client stalls or closes before the whole body
// came; the body is then what had arrived. The 2 seconds limit each wait for data, not the whole
// request.
bool ReadRequest(int fd, std::string &head, std::string &body)
{
    std::string data;
    char buf[4096];
    size_t headEnd = std::string::npos;
    size_t want = 0;
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 2000) == 1) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        data.append(buf, static_cast<size_t>(n));
        // The end of the head is looked for until it is found once; the body length is worked out
        // at that moment and then stays fixed.
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            std::string lower = data.substr(0, headEnd);
            for (char &c : lower)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            size_t cl = lower.find("content-length:");
            // 15 is the length of "content-length:"; strtoul skips the space after it and stops at
            // the line end. Without the header no body is waited for.
            want = cl == std::string::npos ? 0 : strtoul(lower.c_str() + cl + 15, nullptr, 10);
        }
        // The 4 is the blank line's CRLFCRLF: with the head ending at 120 and a length of 300,
        // reading stops at 424 bytes.
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want)
            break;
    }
    if (headEnd == std::string::npos)
        return false;
    head = data.substr(0, headEnd);
    body = data.substr(headEnd + 4);
    return true;
}

// Content-Length counts the body's bytes alone, and "Connection: close" agrees with Serve, which
// closes the socket after one answer.
std::string HttpReply(int status, const std::string &type, const std::string &body)
{
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
           "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// write may take only part of the data, so the rest is offered again. An error ends the sending
// quietly; the caller is not told.
void SendAll(int fd, const std::string &reply)
{
    size_t sent = 0;
    while (sent < reply.size()) {
        ssize_t n = write(fd, reply.data() + sent, reply.size() - sent);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

// Holds the connection until the client closes it or the gateway stops.
void WaitForClose(int fd, const std::atomic<bool> &stop)
{
    char buf[256];
    while (!stop) {
        // The short timeout lets the loop see the stop flag. Bytes the client still sends are read
        // and dropped; only an end of stream or an error counts as closing.
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) == 1 && read(fd, buf, sizeof(buf)) <= 0)
            return;
    }
}

// At most this long, so a client that never gives up cannot hold a test for ever.
const int kTrickleLimitMs = 4000;

// The limit counts the nominal pauses, not measured time: at 200 ms a byte, 20 bytes go out before
// 4000 is reached.
void Trickle(int fd, const std::string &reply, int everyMs, const std::atomic<bool> &stop)
{
    int spent = 0;
    for (size_t i = 0; i < reply.size() && !stop && spent < kTrickleLimitMs; ++i, spent += everyMs) {
        if (write(fd, reply.data() + i, 1) != 1)
            return;
        // This poll is both the pause between two bytes and the check for a client that hangs up,
        // so a closed connection ends the pause early.
        struct pollfd p = {fd, POLLIN, 0};
        char buf[256];
        if (poll(&p, 1, everyMs) == 1 && read(fd, buf, sizeof(buf)) <= 0)
            return;  // the client gave up
    }
}

// The inner text goes in as it stands, so callers must pass well-formed XML.
std::string SoapEnvelope(const std::string &inner)
{
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>";
}

}  // namespace

// Finds only a plain tag without prefix or attributes, and returns the text still escaped: "a
// &amp; b" stays so.
std::string SoapRequest::Arg(const std::string &name) const
{
    return Between(body, "<" + name + ">", "</" + name + ">");
}

std::string FakeIgd::DefaultDescription() { return kDescription; }

// The version is what follows the last colon of the device type, so "...:InternetGatewayDevice:2"
// gives sub-devices ending in ":2". Types and paths are inserted unescaped.
std::string FakeIgd::Description(const std::string &deviceType, const std::vector<IgdService> &services)
{
    // Sub-devices of the same version as the root device.
    std::string version = deviceType.substr(deviceType.rfind(':') + 1);
    // A control path "/ctl/IPConn" gives the service id ending "IPConn", the event URL
    // "/evt/ctl/IPConn" and the SCPD URL "/scpd/ctl/IPConn.xml". A path without a slash is used
    // whole as the id's ending.
    std::string list;
    for (const IgdService &s : services)
        list += "<service><serviceType>" + s.type + "</serviceType><serviceId>urn:upnp-org:serviceId:" +
                s.controlPath.substr(s.controlPath.rfind('/') + 1) + "</serviceId><controlURL>" + s.controlPath +
                "</controlURL><eventSubURL>/evt" + s.controlPath + "</eventSubURL><SCPDURL>/scpd" + s.controlPath +
                ".xml</SCPDURL></service>";
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion><device><deviceType>" +
           deviceType +
           "</deviceType><manufacturer>Zoo</manufacturer><modelName>Scripted IGD</modelName>"
           "<modelNumber>1</modelNumber><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:" +
           version +
           "</deviceType><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:" + version +
           "</deviceType><serviceList>" + list + "</serviceList></device></deviceList></device></deviceList>"
           "</device></root>";
}

// Concerns SOAP answers only; the description goes through HttpReply and keeps its Content-Length.
void FakeIgd::SetFraming(Framing framing) { framing_ = framing; }

void FakeIgd::SetAnswerDelayMs(int ms) { delayMs_ = ms; }

std::string FakeIgd::Frame(int status, const std::string &body) const
{
    // Read once, so a change from the test's thread cannot mix two framings within one answer.
    Framing framing = framing_;
    if (framing == Framing::Length)
        return HttpReply(status, "text/xml", body);
    std::string reason = status == 200 ? " OK" : " Internal Server Error";
    if (framing == Framing::BareLf)
        return "HTTP/1.1 " + std::to_string(status) + reason + "\nContent-Type: text/xml\nContent-Length: " +
               std::to_string(body.size()) + "\nConnection: close\n\n" + body;
    std::string out = "HTTP/1.1 " + std::to_string(status) + reason +
                      "\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // A body of 150 bytes goes out as chunks of 64, 64 and 22 bytes, with the hexadecimal sizes
    // 40, 40 and 16. An empty body has only the closing chunk.
    for (size_t at = 0; at < body.size(); at += 64) {
        std::string part = body.substr(at, 64);
        char size[16];
        snprintf(size, sizeof(size), "%zx", part.size());
        out += std::string(size) + "\r\n" + part + "\r\n";
    }
    // The chunk of size zero tells the client that the body is complete.
    return out + "0\r\n\r\n";
}

// Here raw holds just the XML body, and Handle puts the HTTP head before it. An empty body selects
// the built-in description.
void FakeIgd::SetDescription(Delivery delivery, const std::string &body)
{
    std::lock_guard<std::mutex> lock(mutex_);
    description_.delivery = delivery;
    description_.raw = body;
}

// The prepared reply is used for Normal and Trickle only. Closing the socket is left to Serve,
// which is why Close has nothing to do here.
void FakeIgd::Deliver(int fd, const SoapAnswer &how, const std::string &reply)
{
    switch (how.delivery) {
    case Delivery::Normal:
        SendAll(fd, reply);
        break;
    case Delivery::Trickle:
        Trickle(fd, reply, how.trickleMs, stop_);
        break;
    case Delivery::Silent:
        WaitForClose(fd, stop_);
        break;
    case Delivery::Close:
        break;
    case Delivery::Raw:
        SendAll(fd, how.raw);
        break;
    }
}

FakeIgd::FakeIgd(Script script) : FakeIgd(std::move(script), "127.0.0.1") {}

FakeIgd::FakeIgd(Script script, const std::string &address) : script_(std::move(script)), address_(address)
{
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin;
    // The port stays zero, so the system picks a free one; getsockname below reads it back for
    // DescriptionUrl.
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    // An address that cannot be parsed must not stay zero, since zero would mean listening on all
    // local addresses.
    if (inet_pton(AF_INET, address_.c_str(), &sin.sin_addr) != 1)
        sin.sin_addr.s_addr = htonl(INADDR_NONE);
    socklen_t len = sizeof(sin);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0 ||
        listen(listenFd_, 8) != 0 || getsockname(listenFd_, reinterpret_cast<struct sockaddr *>(&sin), &len) != 0) {
        if (listenFd_ >= 0)
            close(listenFd_);
        // Ok() tests for this value, and it keeps the destructor from closing the descriptor
        // again.
        listenFd_ = -1;
        return;
    }
    port_ = ntohs(sin.sin_port);
    // Started last, because Serve uses the listening socket at once. After a failed set-up there
    // is no thread.
    thread_ = std::thread([this] { Serve(); });
}

// The thread is joined before the socket is closed, so Serve cannot poll a descriptor that is
// gone. An idle server ends within about 50 ms; a request in progress is finished first.
FakeIgd::~FakeIgd()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listenFd_ >= 0)
        close(listenFd_);
}

// Meaningful only when Ok() is true, as the port is 0 otherwise.
std::string FakeIgd::DescriptionUrl() const
{
    return "http://" + address_ + ":" + std::to_string(port_) + "/rootDesc.xml";
}

// Returns a copy, because the server thread may append while the caller reads.
std::vector<SoapRequest> FakeIgd::Requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int FakeIgd::DescriptionFetches() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return descriptionFetches_;
}

// Requests() takes the mutex itself; locking it here as well would deadlock, as it is not
// recursive.
std::vector<std::string> FakeIgd::Actions() const
{
    std::vector<std::string> actions;
    for (const SoapRequest &r : Requests())
        actions.push_back(r.action);
    return actions;
}

void FakeIgd::Serve()
{
    while (!stop_) {
        struct pollfd p = {listenFd_, POLLIN, 0};
        // Wakes every 50 ms without a client, so the destructor's stop flag is noticed.
        if (poll(&p, 1, 50) != 1)
            continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        Handle(fd);
        close(fd);
    }
}

void FakeIgd::Handle(int fd)
{
    std::string head, body;
    // A connection without a complete head is dropped with no answer and no record.
    if (!ReadRequest(fd, head, body))
        return;
    if (head.compare(0, 4, "GET ") == 0) {
        SoapAnswer how;
        {
            // The settings are copied, so the lock is not held during a delivery that may take
            // seconds. The count rises for each GET, whatever its path.
            std::lock_guard<std::mutex> lock(mutex_);
            ++descriptionFetches_;
            how = description_;
        }
        if (head.find(" /rootDesc.xml ") == std::string::npos) {
            SendAll(fd, HttpReply(404, "text/plain", "not found"));
            return;
        }
        std::string body = how.raw.empty() ? std::string(kDescription) : how.raw;
        // Raw would send the bare body without an HTTP head, or nothing for the built-in
        // description, so it is served as a normal answer.
        if (how.delivery == Delivery::Raw)
            how.delivery = Delivery::Normal;
        Deliver(fd, how, HttpReply(200, "text/xml", body));
        return;
    }
    // SOAPAction: "urn:...:WANIPConnection:1#AddPortMapping"
    SoapRequest request;
    request.action = Between(head, "#", "\"");
    request.body = body;
    // The text between the first two spaces of the head is the request line's path.
    request.path = Between(head, " ", " ");
    // The delay comes before recording, so Requests() does not show the call until it is over.
    // Description fetches do not wait.
    if (delayMs_ > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    // Called on the server thread without the mutex, so a script may itself use Requests(), which
    // already includes this call.
    SoapAnswer answer = script_(request);
    // A UPnP error travels as HTTP 500 with a SOAP fault, the code being in its detail element.
    // The delivery mode applies to errors too.
    if (answer.errorCode != 0) {
        Deliver(fd, answer, Frame(500,
             SoapEnvelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                          "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                          std::to_string(answer.errorCode) +
                          "</errorCode><errorDescription>scripted</errorDescription></UPnPError></detail></s:Fault>")));
        return;
    }
    // Output arguments keep the script's order and are not escaped.
    std::string values;
    for (const auto &v : answer.values)
        values += "<" + v.first + ">" + v.second + "</" + v.first + ">";
    // The answer element is the action name plus "Response", as in "AddPortMappingResponse".
    Deliver(fd, answer,
            Frame(200,
                      SoapEnvelope("<u:" + request.action + "Response xmlns:u=\"" + kService + "\">" + values +
                                   "</u:" + request.action + "Response>")));
}

}  // namespace lumoit
