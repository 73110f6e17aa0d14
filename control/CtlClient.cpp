/*
 * Runs one command of the command line client against the program that serves a settings file, and
 * ends with a status a script can test. runCtl checks the words first, so a mistyped command fails
 * before a connection is made; then it finds the address through the settings lock, loads the key
 * and has Ctl confirm that the address answers for the same settings file. The command functions
 * send their requests through Ctl, which prints a refusal itself and notes the status in exit_, so
 * a caller that gets nullopt just returns that. Uploads go over a raw socket of their own, because
 * their reply has to be read even when sending stops halfway.
 */
#include "control/CtlClient.h"

#include "control/ApiNames.h"
#include "control/ControlKey.h"
#include "control/ControlSettings.h"
#include "control/DiskSets.h"
#include "control/ImageLibrary.h"
#include "control/QrCode.h"
#include "control/StatisticNames.h"
#include "control/ZipImport.h"
#include "drives/formats/DiskBasic.h"
#include "platform/NativePath.h"
#include "server/SettingsFile.h"
#include "server/SettingsLock.h"

#include <httplib.h>

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace halvex {

namespace {

// The length of the valid UTF-8 sequence at text[i] (lead byte >= 0x80), or 0.
int utf8Length(QByteArrayView text, qsizetype i)
{
    // A position past the end reads as 0, which lies in no continuation range, so a sequence cut
    // off by the end of the text counts as invalid without a length check of its own.
    const auto at = [&](qsizetype k) { return k < text.size() ? uchar(text[k]) : 0; };
    const uchar c = at(i);
    int n = 0;
    uchar low = 0x80, high = 0xBF; // the second byte's range, narrower for some leads
    // The narrowed ranges shut out overlong forms (after E0 at least A0, after F0 at least 90),
    // the surrogates (after ED at most 9F) and code points above U+10FFFF (after F4 at most 8F).
    // C0, C1 and F5 upwards lead nothing valid. So E2 82 AC gives 3, while E0 80 80 fails on its
    // second byte.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
    else
        return 0;
    if (at(i + 1) < low || at(i + 1) > high)
        return 0;
    for (int k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF)
            return 0;
    return n;
}

// The capitals apply to the digits alone: byte 0x9b becomes \x9B, with a small x.
void appendHex(QByteArray& out, uchar c)
{
    out += "\\x" + QByteArray::number(c, 16).rightJustified(2, '0').toUpper();
}

} // namespace

// Walks the text once and lets a character through as it is, in caret notation or as hex. Valid
// UTF-8 passes whole, so names stay legible. Without lines a newline turns into ^J, which keeps a
// name or message on one line of output; with lines, breaks and tabs are kept for text of several
// lines.
QByteArray terminalSafe(QByteArrayView text, bool lines)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const uchar c = uchar(text[i]);
        if (lines && (c == '\n' || c == '\t')) {
            out += char(c);
        } else if (lines && c == '\r') {
            // A CR before an LF is dropped, since the LF itself follows in the next round. A lone
            // CR becomes a line break: sent raw it would move the cursor back and let later text
            // overwrite the line.
            if (i + 1 >= text.size() || text[i + 1] != '\n')
                out += '\n';
        } else if (c < 0x20 || c == 0x7F) {
            out += '^';
            out += char(c ^ 0x40); // ESC 0x1B is "^[", DEL 0x7F is "^?"
        } else if (c < 0x80) {
            out += char(c);
        } else if (const int n = utf8Length(text, i);
                   n == 0 || (n == 2 && c == 0xC2 && uchar(text[i + 1]) < 0xA0)) {
            // Not UTF-8, or a C1 control character (U+0080..U+009F): its bytes in hex.
            for (int k = 0; k < (n == 0 ? 1 : n); ++k)
                appendHex(out, uchar(text[i + k]));
            // The loop's own step covers one byte. After an invalid byte nothing more is skipped,
            // so decoding resumes at the very next byte and a valid character there is still
            // recognised.
            i += n == 0 ? 0 : n - 1;
        } else {
            out += text.sliced(i, n).toByteArray();
            i += n - 1;
        }
    }
    return out;
}

namespace {

// What a script sees: 1 for a refusal by the server or by a check on this side, 2 for a wrong
// command line, 3 when no serving program could be reached or confirmed. 130 follows the shell's
// convention of 128 plus the signal number, SIGINT being 2.
enum Exit { Done = 0, Refused = 1, Usage = 2, Unreachable = 3, Interrupted = 130 };

// Goes to standard output with status 0 for --help, and to standard error after a usage problem.
// The text drives nothing: kCommands and the option loop in runCtl do the parsing, so a change
// there has to be repeated here.
constexpr const char* kUsage =
    "usage: halvex ctl [--config FILE] [--json] COMMAND\n"
    "commands:\n"
    "  status                      the port, machine, logging, drives and statistics\n"
    "  images                      the images of the library\n"
    "  insert N IMAGE|FILE         puts an image into drive N (a file is uploaded first)\n"
    "    [--member NAME]           a zip file's images all go into the library; with\n"
    "                              several, --member names the one to insert\n"
    "  eject N                     takes the disk out of drive N\n"
    "  protect N on|off            write-protects the disk in drive N, or not\n"
    "  new NAME [--format decb]    makes a new image: empty, or a formatted Disk BASIC disk\n"
    "  ls NAME|N                   the files on an image, or on the disk in drive N\n"
    "  get NAME [FILE|-]           downloads an image (- for standard output)\n"
    "  get IMAGE FILE [DEST|-]     saves a file of a disk (IMAGE: a name or a drive 0-3;\n"
    "                              FILE: a Disk BASIC name or an OS-9 path) to DEST, or\n"
    "                              under its own name; with two words, FILE is the disk's\n"
    "                              file when the image holds one of that name, else the\n"
    "                              file the image is saved to\n"
    "  cat IMAGE FILE              writes a file of a disk to standard output\n"
    "  list IMAGE FILE             a file of a disk as text: a BASIC program as LIST shows it\n"
    "  add IMAGE FILE [--as NAME] [--type basic|data|ml|text] [--ascii|--binary] [--replace]\n"
    "                              puts a file onto a Disk BASIC image of the library (not\n"
    "                              while it is in a drive); the kind from its name and bytes\n"
    "  del IMAGE FILE              removes a file from a Disk BASIC image\n"
    "  rename IMAGE OLD NEW        renames a file on a Disk BASIC image\n"
    "  put FILE [NAME] [--replace] uploads a file into the library (a zip file: its images)\n"
    "  rm NAME                     removes an image\n"
    "  fetch URL [--insert N] [--name NAME]\n"
    "                              downloads an image from an http or https link into the\n"
    "                              library (and into drive N); Ctrl+C cancels it\n"
    "  printer [--follow]          this run's printer output\n"
    "    [--pdf FILE|-] [--last]   ...as PDF pages (- for standard output); --last: the\n"
    "                              last flush alone\n"
    "  log [--follow]              the recent lines of the activity log, or follows it\n"
    "  logging on|off              turns the activity log on or off\n"
    "  port N|tcp|none             picks the port\n"
    "  machine 1|2|3               picks the machine type\n"
    "  url [--qr]                  the control page's address with the key (--qr: as a QR code)\n"
    "  sets                        the disk sets of the library\n"
    "  set save NAME               saves what the drives hold now as a set (a drive in a\n"
    "                              sequence with its whole sequence)\n"
    "    [--drive N IMAGE [IMAGE...]]...  ...or these images; several make drive N's sequence\n"
    "  set load NAME               puts the set's images into their drives\n"
    "  set rm NAME                 removes a set\n"
    "  next N, prev N              the next or previous image of drive N's sequence (from\n"
    "                              the last round to the first, and back)\n";

// Decides between two forms of the same output: a pipe or a file gets the bytes unaltered, a
// terminal gets them through terminalSafe, or for images and PDF not at all.
bool stdoutIsTerminal()
{
    return ::isatty(STDOUT_FILENO) == 1;
}

// The text passes through terminalSafe without lines, so a newline inside a server's message
// cannot start a line that looks like one of this program's own.
void printErr(const QString& text)
{
    const QByteArray line = "halvex ctl: " + terminalSafe(text.toUtf8()) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}
// Writes by length and not as a C string, so zero bytes in an image or a PDF reach standard
// output.
void printOut(const QByteArray& text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
}
// A name, label, path or message from the server, one line.
QByteArray shown(const QString& text)
{
    return terminalSafe(text.toUtf8());
}
QByteArray shown(const QJsonValue& value)
{
    return shown(value.toString());
}

std::string api(const std::string& path)
{
    return api::kBase + path;
}

// Where a listening address is reached from this host: a wildcard at loopback.
QString connectHost(const QString& host)
{
    if (host == QLatin1String("0.0.0.0"))
        return QStringLiteral("127.0.0.1");
    if (host == QLatin1String("::"))
        return QStringLiteral("::1");
    return host;
}
// An IPv6 host is full of colons, so the port could not be told from it without brackets: "::1"
// and 6809 give "[::1]:6809".
QString authority(const QString& host, int port)
{
    return (host.contains(u':') ? u'[' + host + u']' : host) + u':' + QString::number(port);
}

// The settings file as the program that serves it names it: the lock's path without
// ".lock" (links resolved).
QString canonicalSettings(const BytePath& settingsPath)
{
    // Five characters are the length of ".lock". confirm() compares this text with the path the
    // server reports, so a settings file named through a link still matches.
    return SettingsLock::lockPathFor(settingsPath).displayText().chopped(5);
}

// The control address published by the program that serves settingsPath; nullopt after
// saying why there is none.
std::optional<QUrl> discover(const BytePath& settingsFile)
{
    const SettingsLock::Served s = SettingsLock::served(settingsFile);
    const QString settingsPath = settingsFile.displayText();
    const QString program =
        s.pid > 0
            ? QStringLiteral("the program that serves %1 (process %2)").arg(settingsPath).arg(s.pid)
            : QStringLiteral("the program that serves %1").arg(settingsPath);
    // Three cases without an address are told apart, since each asks something else of the user:
    // no program serves the file, the program has published nothing, or it runs with its API off.
    if (!s.served) {
        printErr(QStringLiteral("no program serves %1 (start halvex with this settings file)")
                     .arg(settingsPath));
        return std::nullopt;
    }
    const QString line = s.control.trimmed();
    if (line.isEmpty()) {
        printErr(program + QStringLiteral(" has not published its control address"));
        return std::nullopt;
    }
    // The reason follows "off", with or without a colon: "off: port in use" leaves ": port in use"
    // after the first cut and "port in use" after the second.
    if (line.startsWith(QLatin1String("off"))) {
        QString reason = line.mid(3).trimmed();
        if (reason.startsWith(u':'))
            reason = reason.mid(1).trimmed();
        printErr(program + QStringLiteral(" has no control API: %1").arg(reason));
        return std::nullopt;
    }
    // QUrl::port() gives -1 when the address names no port, so one without an explicit port is
    // turned down along with other schemes and empty hosts.
    const QUrl url(line, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host().isEmpty() ||
        url.port() <= 0) {
        printErr(program +
                 QStringLiteral(" published a control address that cannot be used: %1").arg(line));
        return std::nullopt;
    }
    return url;
}

// A PUT's reply, read even when the server answers before the body is all sent (a refusal
// of its size): httplib's client gives up at the first failed write and never reads it.
struct PutReply {
    // Tells a server that could not be reached from one that took the connection but sent no
    // usable reply; put() ends with Unreachable for the first and with Refused for the second.
    bool connected = false;
    int status = 0; // 0: no reply was read
    QByteArray body;
    QString failure; // why there is no reply
};

// One HTTP exchange in three steps: connect, send while watching for an early answer, read the
// reply. head must be complete, its blank line included. On failure the result has connected
// unset, or status 0 with the reason in failure; nothing is printed here.
PutReply rawPut(const QString& host, int port, const QByteArray& head, const QByteArray& body)
{
    PutReply reply;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Both flags limit host and port to numeric forms, so getaddrinfo does no name or service
    // lookup that could take time.
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints,
                      &found) != 0)
        return reply;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        // On Linux the send timeout bounds connect() as well, so an address that does not answer
        // costs three seconds, the same as the connection timeout Ctl gives httplib.
        const timeval connectTimeout{3, 0};
        if (fd >= 0 && (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connectTimeout,
                                     sizeof connectTimeout) != 0 ||
                        ::connect(fd, a->ai_addr, a->ai_addrlen) != 0)) {
            ::close(fd);
            // Back to -1, or the loop would stop here with a closed descriptor instead of trying
            // the next address.
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0)
        return reply;
    // From here a failure means a missing reply, not a missing server. The socket is made
    // non-blocking next, so that send() cannot stall while an answer is waiting to be read.
    reply.connected = true;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Limits the wait for one step of progress, not the whole transfer: each poll starts a fresh
    // minute, so a large upload over a slow line goes on as long as bytes move.
    constexpr int kPatienceMs = 60000;
    // Sends the head and the body until all is sent, the server answers or closes.
    const QByteArray* parts[] = {&head, &body};
    size_t part = 0;
    qsizetype sent = 0;
    int sendError = 0;
    while (part < 2) {
        // Moves on when a part is fully sent. An empty body, as from a file of zero bytes, is
        // stepped over here too, so send() is not called with nothing to send.
        if (sent == parts[part]->size()) {
            ++part, sent = 0;
            continue;
        }
        // POLLIN is asked for beside POLLOUT, because a server that refuses the size answers while
        // the body is still on its way; that answer ends the sending.
        pollfd p{fd, short(POLLIN | POLLOUT), 0};
        const int ready = ::poll(&p, 1, kPatienceMs);
        if (ready == 0) {
            reply.failure = QStringLiteral("the server took no more of the upload for a minute");
            ::close(fd);
            return reply;
        }
        if (ready < 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)))
            break; // an early answer, or a closed connection: read what came
        // At most 65536 bytes go out per round, so the loop soon returns to poll() and sees an
        // early answer. MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a
        // SIGPIPE.
        const ssize_t n =
            ::send(fd, parts[part]->constData() + sent,
                   size_t(std::min<qsizetype>(parts[part]->size() - sent, 1 << 16)), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // Kept for later and not reported at once: the server may have answered before it
            // closed, so the reply is looked for first, and the error is used only when there is
            // none.
            sendError = errno;
            break;
        }
        sent += n > 0 ? n : 0;
    }
    // The reply: its head, then Content-Length bytes or all until the server closes.
    QByteArray in;
    // Both stay at -1 until known. A length still at -1 once the head is in means the reply gave
    // no Content-Length and runs until the server closes.
    qsizetype headEnd = -1, length = -1;
    for (;;) {
        if (headEnd < 0 && (headEnd = in.indexOf("\r\n\r\n")) >= 0) {
            for (const QByteArray& line : in.left(headEnd).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
        }
        // The 4 is the blank line after the head. With a head of 100 bytes and a Content-Length of
        // 20 the reply is complete at 124 bytes, and the loop ends without waiting for the server
        // to close.
        if (headEnd >= 0 && length >= 0 && in.size() >= headEnd + 4 + length)
            break;
        pollfd p{fd, POLLIN, 0};
        // A timeout or a poll error ends the reading but not the evaluation: if the head has come
        // in full, its status is still reported below.
        if (::poll(&p, 1, kPatienceMs) <= 0)
            break;
        char buffer[1 << 14];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        in.append(buffer, n);
    }
    ::close(fd);
    // "HTTP/1.1 413 Payload Too Large" splits at its spaces, so status[1] is "413". A reply
    // without a finished head, or one that does not begin as HTTP, falls under the failure texts.
    const QList<QByteArray> status = in.left(in.indexOf('\n')).split(' ');
    if (headEnd < 0 || status.size() < 2 || !status[0].startsWith("HTTP/")) {
        reply.failure =
            sendError ? QStringLiteral("the server closed the connection during the upload (%1)")
                            .arg(QString::fromLocal8Bit(std::strerror(sendError)))
                      : QStringLiteral("the server sent no reply to the upload");
        return reply;
    }
    reply.status = status[1].toInt();
    // A length of -1 makes mid() take everything after the head, which suits a reply that ended
    // with the connection.
    reply.body = in.mid(headEnd + 4, length >= 0 ? length : -1);
    return reply;
}

// The connection to the program that serves the settings file, with the key on every
// request. One kept-alive connection carries the check of whom it reaches and the
// requests after it.
class Ctl {
public:
    Ctl(const QUrl& address, const QByteArray& key, bool json, qint64 maxUpload)
        : json_(json), maxUpload_(maxUpload), key_(key), host_(connectHost(address.host())),
          port_(address.port()), client_(host_.toStdString(), port_)
    {
        authority_ = authority(host_, port_);
        client_.set_bearer_token_auth(key.toStdString());
        // An IPv6 host needs its brackets, which httplib leaves out.
        client_.set_default_headers({{"Host", authority_.toStdString()}});
        client_.set_keep_alive(true);
        client_.set_connection_timeout(3, 0);
        client_.set_read_timeout(60, 0);
        client_.set_write_timeout(60, 0);
    }

    // Whether the address answers for settingsPath; says why not otherwise.
    bool confirm(const BytePath& settingsPath)
    {
        // One request serves two ends: it shows that the address and the key work, and its reply
        // is kept in status_, so the status command needs no second one.
        auto res = call("GET", api::kStatus);
        if (!res)
            return false;
        const QJsonObject s =
            QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object();
        const QString served = s.value(QLatin1String(api::kSettings)).toString();
        // Another halvex may hold that port by now. Without this comparison a command such as
        // eject or rm would act on the drives and library of the wrong program.
        if (served != canonicalSettings(settingsPath)) {
            printErr(QStringLiteral("%1 answers for another settings file (%2), not for %3")
                         .arg(baseUrl(), served.isEmpty() ? QStringLiteral("unnamed") : served,
                              settingsPath.displayText()));
            // Counts as unreachable, not as refused: the program that was asked for did not
            // answer, even though another one did.
            exit_ = Unreachable;
            return false;
        }
        status_ = *res;
        return true;
    }

    // The reply, or nullopt after telling why (exit_ says how to end).
    std::optional<httplib::Response> call(const std::string& method, const std::string& path,
                                          const QJsonObject& body = {})
    {
        // body goes out with PUT and POST, as "{}" when the caller gives none; for GET and DELETE
        // it is ignored. A method that is none of the three tested is sent as POST. path has to be
        // percent-encoded already, as imagePath() and its like return it.
        const std::string full = api(path);
        const std::string text = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
        httplib::Result result = method == "GET"      ? client_.Get(full)
                                 : method == "DELETE" ? client_.Delete(full)
                                 : method == "PUT"    ? client_.Put(full, text, "application/json")
                                                   : client_.Post(full, text, "application/json");
        return check(result);
    }

    // Brings httplib's two kinds of failure under one convention: no result at all sets
    // Unreachable, a refusing status sets Refused, and in both cases the message has been printed.
    // A caller that gets nullopt should return exit_ and print nothing more.
    std::optional<httplib::Response> check(httplib::Result& result)
    {
        if (!result) {
            unreachable();
            return std::nullopt;
        }
        return refused(result->status, QByteArray::fromStdString(result->body))
                   ? std::nullopt
                   : std::optional<httplib::Response>(*result);
    }

    // Says why a reply with this status refuses; false when it does not.
    bool refused(int status, const QByteArray& body)
    {
        // 201, the answer for a newly saved set, passes like 200, while a redirect counts as a
        // refusal because it does not carry what was asked for.
        if (status < 300)
            return false;
        const QJsonObject error = QJsonDocument::fromJson(body).object();
        QString text = error.value(QLatin1String(api::kError)).toString();
        if (status == 401)
            text = QStringLiteral("the server refused the access key (%1)").arg(text);
        // A reply whose body is not a JSON object with an error text still gives a message, made
        // from the status number.
        printErr(text.isEmpty() ? QStringLiteral("refused (%1)").arg(status) : text);
        exit_ = Refused;
        return true;
    }

    void unreachable()
    {
        printErr(
            QStringLiteral("the server is not running or cannot be reached at %1").arg(baseUrl()));
        exit_ = Unreachable;
    }

    // PUT of an upload on a connection of its own; the reply or nullopt after telling why.
    std::optional<QByteArray> put(const std::string& path, const QByteArray& bytes)
    {
        // This request bypasses httplib, so Host and the bearer key that the constructor gave the
        // client are written out again. path lands in the request line as it is and has to be
        // encoded by the caller. Connection: close lets a reply without a Content-Length end with
        // the connection.
        const QByteArray head = "PUT " + QByteArray::fromStdString(api(path)) +
                                " HTTP/1.1\r\nHost: " + authority_.toUtf8() +
                                "\r\nAuthorization: Bearer " + key_ +
                                "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                QByteArray::number(bytes.size()) + "\r\nConnection: close\r\n\r\n";
        const PutReply reply = rawPut(host_, port_, head, bytes);
        if (!reply.connected) {
            unreachable();
            return std::nullopt;
        }
        if (reply.status == 0) {
            printErr(reply.failure);
            exit_ = Refused;
            return std::nullopt;
        }
        if (refused(reply.status, reply.body))
            return std::nullopt;
        return reply.body;
    }

    QString baseUrl() const { return QStringLiteral("http://") + authority_; }
    const httplib::Response& statusReply() const { return status_; }
    httplib::Client& client() { return client_; }
    bool json() const { return json_; }
    qint64 maxUpload() const { return maxUpload_; }
    // Set by the methods above when they print an error and otherwise left at Done, so it has a
    // meaning only after one of them has failed.
    int exit_ = Done;

private:
    bool json_;
    qint64 maxUpload_;
    QByteArray key_;
    QString host_;
    int port_;
    QString authority_;
    // Has to stay below host_ and port_: members are initialised in the order of their
    // declaration, and the constructor builds the client from those two.
    httplib::Client client_;
    httplib::Response status_;
};

// Invalid JSON, or a reply that is an array, gives an empty object, so later lookups yield
// defaults instead of failing. Commands whose reply is a bare array, such as images and sets, go
// through QJsonDocument themselves.
QJsonObject parse(const std::string& body)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}
QJsonObject parse(const httplib::Response& res)
{
    return parse(res.body);
}

// A reply for --json: as it came, with control bytes kept off a terminal.
void printJson(const QByteArray& body)
{
    printOut((stdoutIsTerminal() ? terminalSafe(body, true) : body) + '\n');
}

// The name becomes a single path segment: toPercentEncoding turns a space into %20 and a slash
// into %2F, so a name cannot reach into another route or start a query.
std::string imagePath(const QByteArray& name)
{
    return std::string(api::kImages) + '/' +
           QUrl::toPercentEncoding(ImageLibrary::textName(name)).toStdString();
}
// action goes in without encoding; the callers pass constants of the api namespace.
std::string drivePath(int n, const char* action)
{
    return std::string(api::kDrives) + '/' + std::to_string(n) + '/' + action;
}

// Accepts what toInt() reads as 0 to 3, so "03" is drive 3 here, while isDrive() wants a lone
// digit. wordProblem() runs this check ahead of the drive commands, which is why they can
// dereference its result.
std::optional<int> driveArg(const QByteArray& text)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    return ok && n >= 0 && n <= 3 ? std::optional<int>(n) : std::nullopt;
}

// Gives a line such as "drive 0: GAMES.DSK (write-protected), disk 2 of 3 of set Work". The
// library name is preferred, and the path is shown when the image member holds no string. A
// read-only file is named as such even when protect is set too, and the sequence part is left out
// when the reply has none.
QByteArray driveLine(const QJsonObject& d)
{
    QByteArray text =
        "drive " + QByteArray::number(d.value(QStringLiteral("drive")).toInt()) + ": ";
    if (d.value(QStringLiteral("path")).isNull())
        text += "empty";
    else
        text += d.value(QLatin1String(api::kImage)).isString()
                    ? shown(d.value(QLatin1String(api::kImage)))
                    : shown(d.value(QStringLiteral("path")));
    if (d.value(QStringLiteral("readonly")).toBool())
        text += " (read-only file)";
    else if (d.value(QStringLiteral("protect")).toBool())
        text += " (write-protected)";
    const QJsonObject sequence = d.value(QLatin1String(api::kSequence)).toObject();
    if (!sequence.isEmpty())
        text += ", disk " +
                QByteArray::number(sequence.value(QLatin1String(api::kPosition)).toInt()) + " of " +
                QByteArray::number(sequence.value(QLatin1String(api::kCount)).toInt()) +
                " of set " + shown(sequence.value(QLatin1String(api::kSet)));
    return text + '\n';
}

// The usual end of a command: the exit status after a failure, the body for --json, or the
// prepared text. human is built before this call, so a caller that reads the reply for it has to
// test res first.
int showReply(Ctl& ctl, const std::optional<httplib::Response>& res, const QByteArray& human)
{
    if (!res)
        return ctl.exit_;
    if (ctl.json())
        printJson(QByteArray::fromStdString(res->body));
    else
        printOut(human);
    return Done;
}

int status(Ctl& ctl)
{
    // Taken from the request that confirm() made, so it shows the state at the start of this run.
    const httplib::Response& res = ctl.statusReply();
    if (ctl.json())
        return showReply(ctl, res, {});
    const QJsonObject s = parse(res);
    const QJsonObject port = s.value(QStringLiteral("port")).toObject();
    QByteArray out = "port: " + shown(port.value(QLatin1String(api::kName)));
    if (port.value(QStringLiteral("device")).isString())
        out += " (" + shown(port.value(QStringLiteral("device"))) + ")";
    out += "\nmachine: " + QByteArray::number(s.value(QStringLiteral("machine")).toInt()) + " at " +
           QByteArray::number(s.value(QStringLiteral("baud")).toInt()) + " bps\n";
    out += QByteArray("logging: ") + (s.value(QStringLiteral("logging")).toBool() ? "on" : "off") +
           '\n';
    for (const QJsonValue& d : s.value(QStringLiteral("drives")).toArray())
        out += driveLine(d.toObject());
    // The member's name is the printer route without its first character, so one constant serves
    // the path and the key.
    out += "printer: " +
           QByteArray::number(s.value(QLatin1String(api::kPrinter).mid(1))
                                  .toObject()
                                  .value(QLatin1String(api::kPending))
                                  .toInt()) +
           " bytes waiting\n";
    // As the window shows them: its labels, top to bottom.
    const QJsonObject stats = s.value(QStringLiteral("statistics")).toObject();
    // kStatisticNames is indexed by the same Field values as the captions, so the two have to keep
    // the same order, or values would appear beside the wrong labels.
    for (int f = 0; f < Statistics::FieldCount; ++f)
        out += Statistics::labelCaption(Statistics::Field(f)).toUtf8() + ' ' +
               shown(stats.value(QLatin1String(kStatisticNames[size_t(f)]))) + '\n';
    printOut(out);
    return Done;
}

// The files of an image of the library, or of the disk in drive N (a lone digit 0..3).
int listFiles(Ctl& ctl, const QByteArray& arg)
{
    const bool drive = arg.size() == 1 && arg[0] >= '0' && arg[0] <= '3';
    const auto res = ctl.call("GET", drive ? drivePath(arg[0] - '0', api::kFiles)
                                           : imagePath(arg) + '/' + api::kFiles);
    // A refusal has been printed by now and --json wants the body untouched, so both leave here;
    // showReply() tells them apart. The empty text is not printed in either case.
    if (!res || ctl.json())
        return showReply(ctl, res, {});
    const QJsonObject c = parse(*res);
    const QString format = c.value(QLatin1String(api::kFormat)).toString();
    QByteArray out = "format: " +
                     (format == QStringLiteral("decb")  ? QByteArray("Disk BASIC")
                      : format == QStringLiteral("os9") ? QByteArray("OS-9")
                                                        : QByteArray("unknown format")) +
                     '\n';
    if (!c.value(QStringLiteral("label")).toString().isEmpty())
        out += "label: " + shown(c.value(QStringLiteral("label"))) + '\n';
    if (c.value(QStringLiteral("header")).isString())
        out += "header: " + shown(c.value(QStringLiteral("header"))) + '\n';
    if (c.value(QStringLiteral("refusal")).isString())
        out += "not served: " + shown(c.value(QStringLiteral("refusal"))) + '\n';
    // JSON numbers arrive as doubles. Going through qint64 prints them as whole numbers and keeps
    // sizes that would not fit an int.
    out += "sectors: " + QByteArray::number(qint64(c.value(QStringLiteral("sectors")).toDouble())) +
           '\n';
    // A null leaves the line out, whereas the number 0 is printed and means a full disk.
    if (!c.value(QStringLiteral("free")).isNull())
        out += "free: " + QByteArray::number(qint64(c.value(QStringLiteral("free")).toDouble())) +
               " bytes\n";
    if (c.value(QStringLiteral("damaged")).toBool())
        out += "damaged: " + shown(c.value(QStringLiteral("problem"))) + '\n';
    for (const QJsonValue& v : c.value(QStringLiteral("files")).toArray()) {
        const QJsonObject f = v.toObject();
        out += shown(f.value(QLatin1String(api::kName))) + '\t' +
               shown(f.value(QStringLiteral("type"))) + '\t' +
               QByteArray::number(qint64(f.value(QLatin1String(api::kSize)).toDouble())) + '\n';
    }
    printOut(out);
    return Done;
}

int images(Ctl& ctl)
{
    const auto res = ctl.call("GET", api::kImages);
    if (!res || ctl.json())
        return showReply(ctl, res, {});
    QByteArray out;
    // The reply is a bare array, which parse() would turn into an empty object. Fields are
    // separated by tabs, so the lines can be cut apart by other tools even when a name holds
    // spaces.
    for (const QJsonValue& v :
         QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).array()) {
        const QJsonObject i = v.toObject();
        out += shown(i.value(QLatin1String(api::kName))) + '\t' +
               QByteArray::number(qint64(i.value(QLatin1String(api::kSize)).toDouble())) + '\t' +
               shown(i.value(QStringLiteral("modified")));
        if (!i.value(QStringLiteral("drive")).isNull())
            out += "\tin drive " + QByteArray::number(i.value(QStringLiteral("drive")).toInt());
        out += '\n';
    }
    printOut(out);
    return Done;
}

// Declared ahead because upload() prints it for an archive, while its definition stands with the
// disk sets further down.
QByteArray setHint(const QJsonObject& set);

// Uploads the file under name; an image of that name with other bytes is replaced only
// when asked. Quiet (for insert) says nothing when the library holds these bytes already
// and nothing in --json. Gives the exit status.
int upload(Ctl& ctl, const BytePath& path, const QByteArray& name, bool replace, bool quiet)
{
    const QString file = path.displayText();
    QFile source;
    // Opened by the path's own bytes, which need not be valid UTF-8 and might not survive the way
    // through a QString.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !source.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        printErr(QStringLiteral("cannot read \"%1\": %2")
                     .arg(file, QString::fromLocal8Bit(std::strerror(errno))));
        // With AutoCloseHandle a successful open hands the descriptor to the QFile. When
        // source.open() fails it still belongs to this function and has to be closed here.
        if (fd >= 0)
            ::close(fd);
        return Refused;
    }
    // Refused here rather than cut off by the server halfway through.
    if (source.size() > ctl.maxUpload()) {
        printErr(QStringLiteral("\"%1\" (%2 bytes) is larger than the limit of %3 bytes "
                                "([Control] MaxUpload)")
                     .arg(file)
                     .arg(source.size())
                     .arg(ctl.maxUpload()));
        return Refused;
    }
    const QByteArray bytes = source.readAll();
    const QByteArray shownName = terminalSafe(ImageLibrary::textName(name).toUtf8());
    // An archive's images are compared with the library's by the server, which keeps an
    // image it holds with the same bytes and refuses other bytes unless replace.
    const bool archive = ZipImport::hasZipMagic(bytes.constData(), size_t(bytes.size())) ||
                         ZipImport::isZipName(name);
    bool exists = false;
    // A comparison costs a download of the stored image, so it is made where its outcome matters:
    // to protect an image when replace is not set, and to spare insert an upload that would change
    // nothing. A plain put --replace sends its bytes straight away.
    if (!archive && (!replace || quiet)) {
        // Asked of the client directly and not through call(): a name the library does not hold is
        // an ordinary answer here, and call() would print it as a refusal.
        httplib::Result existing = ctl.client().Get(api(imagePath(name)));
        if (!existing) {
            ctl.unreachable();
            return ctl.exit_;
        }
        exists = existing->status == 200;
        if (exists && QByteArray::fromStdString(existing->body) == bytes) {
            if (!quiet && !ctl.json())
                printOut(shownName + " is in the library already, with the same bytes\n");
            return Done;
        }
        if (exists && !replace) {
            printErr(QStringLiteral("a different image named \"%1\" is in the library; add "
                                    "--replace to replace it")
                         .arg(ImageLibrary::textName(name)));
            return Refused;
        }
    }
    const auto reply = ctl.put(
        imagePath(name) + (replace ? "?" + std::string(api::kReplace) + "=1" : std::string()),
        bytes);
    if (!reply)
        return ctl.exit_;
    // For insert nothing is printed here under --json, because insert prints the drive's reply
    // itself and standard output should hold one JSON document.
    if (ctl.json()) {
        if (!quiet)
            printJson(*reply);
    } else if (archive) {
        // One archive can bring several images, so their names are taken from the reply and not
        // from the file's name.
        QByteArray names;
        for (const QJsonValue& v : QJsonDocument::fromJson(*reply)
                                       .object()
                                       .value(QLatin1String(api::kImageNames))
                                       .toArray())
            names += (names.isEmpty() ? "" : ", ") + shown(v);
        if (!quiet)
            printOut("Stored " + names + " from " + shownName + " in the library\n");
        // The reply may suggest a set made of the archive's disks. The hint is printed for insert
        // as well, though the "Stored" line is not.
        const QJsonObject set =
            QJsonDocument::fromJson(*reply).object().value(QLatin1String(api::kSet)).toObject();
        if (!set.isEmpty())
            printOut(setHint(set));
    } else {
        printOut("Stored " + shownName + " (" + QByteArray::number(bytes.size()) +
                 " bytes) in the library\n");
    }
    return Done;
}

// The last part of a path: the name an upload gets in the library.
QByteArray fileName(const BytePath& path)
{
    const QByteArray& bytes = path.bytes();
    // "disks/GAME.DSK" gives "GAME.DSK". Without a slash lastIndexOf() is -1 and the whole path is
    // kept; a path that ends in a slash gives an empty name.
    return bytes.mid(bytes.lastIndexOf('/') + 1);
}

bool isZipFile(const BytePath& path)
{
    // A name that says zip is enough, without opening the file; otherwise the first four bytes
    // decide. A file that cannot be opened or is shorter counts as no zip file here, and upload()
    // reports a read error later.
    if (ZipImport::isZipName(fileName(path)))
        return true;
    char head[4] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool magic = fd >= 0 && ::read(fd, head, 4) == 4 && ZipImport::hasZipMagic(head, 4);
    if (fd >= 0)
        ::close(fd);
    return magic;
}

// The image of the zip file to insert: its only one, or member. Without member, several
// are listed and nothing is chosen.
std::optional<QByteArray> chooseMember(const BytePath& archive, const QByteArray& member)
{
    const QString path = archive.displayText();
    QList<QByteArray> names;
    // The archive is read on this side first, so an ambiguous or mistyped member is refused before
    // anything has been uploaded.
    if (auto refused = ZipImport::listImages(archive, &names)) {
        printErr(QStringLiteral("\"%1\": %2").arg(path, refused->text));
        return std::nullopt;
    }
    // Without a member there has to be exactly one image; with one, it has to be in the list. An
    // archive that holds no image therefore ends below, with an empty list.
    if (member.isEmpty() ? names.size() == 1 : names.contains(member))
        return member.isEmpty() ? names.first() : member;
    QByteArray list;
    for (const QByteArray& n : names)
        list += terminalSafe(ImageLibrary::textName(n).toUtf8()) + '\n';
    // The complaint goes to standard error and the names to standard output, so the list can be
    // piped on.
    printErr(member.isEmpty()
                 ? QStringLiteral("\"%1\" holds %2 images; choose one with --member NAME:")
                       .arg(path)
                       .arg(names.size())
                 : QStringLiteral("\"%1\" holds no image named \"%2\"; its images:")
                       .arg(path, ImageLibrary::textName(member)));
    printOut(list);
    return std::nullopt;
}

int insert(Ctl& ctl, int n, const QByteArray& arg, bool replace, const QByteArray& member)
{
    QByteArray name = arg;
    const BytePath asPath(arg);
    struct stat st {};
    // A word with a slash, or one that names an existing regular file, is a local file, and
    // anything else is a library name. So GAME.DSK in the current folder wins over the library's
    // image of that name, and a mistyped path ends in a read error instead of a search in the
    // library.
    const bool file =
        arg.contains('/') || (::stat(asPath.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    if (file && isZipFile(asPath)) {
        const auto chosen = chooseMember(asPath, member);
        if (!chosen)
            return Refused;
        // The whole archive goes into the library under its file name, and the chosen member is
        // then inserted by its own. A failed upload ends the command before the drive is touched.
        if (const int status = upload(ctl, asPath, fileName(asPath), replace, true); status != Done)
            return status;
        name = *chosen;
    } else if (!member.isEmpty()) {
        printErr(QStringLiteral("--member names an image of a zip file"));
        return Usage;
    } else if (file) {
        // From here a file is treated like a library image: once stored under the last part of its
        // path, it is inserted by that name.
        name = fileName(asPath);
        if (const int status = upload(ctl, asPath, name, replace, true); status != Done)
            return status;
    }
    const auto res =
        ctl.call("POST", drivePath(n, api::kInsert),
                 QJsonObject{{QLatin1String(api::kImage), ImageLibrary::textName(name)}});
    return showReply(ctl, res, res ? driveLine(parse(*res)) : QByteArray());
}

// Printer text: the bytes as the CoCo sent them, made safe only for a terminal.
QByteArray printerText(const QJsonValue& text)
{
    // The string is taken as one character for each printer byte, so toLatin1() gives the bytes
    // back: U+00E9 becomes 0xE9. UTF-8 would make two bytes of it.
    const QByteArray bytes = text.toString().toLatin1();
    return stdoutIsTerminal() ? terminalSafe(bytes, true) : bytes;
}

void printLogLines(const QJsonValue& lines)
{
    QByteArray out;
    for (const QJsonValue& l : lines.toArray())
        out += shown(l) + '\n';
    printOut(out);
}

// Stays on the server's event stream and prints the events called wanted, either log lines or
// printer text. It returns when the stream ends or breaks off.
int follow(Ctl& ctl, const char* wanted)
{
    std::string buffer;
    httplib::Result result =
        ctl.client().Get(api(api::kEvents), [&](const char* data, size_t size) {
            // A chunk may end in the middle of an event or hold several, so bytes gather in buffer
            // until a blank line closes one. What follows that line stays for the next call.
            buffer.append(data, size);
            size_t end;
            while ((end = buffer.find("\n\n")) != std::string::npos) {
                const QByteArray event = QByteArray::fromStdString(buffer.substr(0, end));
                buffer.erase(0, end + 2);
                QByteArray name, payload;
                // An event arrives as "event: NAME" and "data: JSON" on lines of their own. The
                // prefixes are seven and six characters long, and lines that begin otherwise are
                // passed over.
                for (const QByteArray& line : event.split('\n')) {
                    if (line.startsWith("event: "))
                        name = line.mid(7);
                    else if (line.startsWith("data: "))
                        payload = line.mid(6);
                }
                if (name != wanted)
                    continue;
                if (ctl.json()) {
                    printJson(payload);
                } else {
                    const QJsonObject o = QJsonDocument::fromJson(payload).object();
                    if (o.value(QLatin1String(api::kLines)).isArray())
                        printLogLines(o.value(QLatin1String(api::kLines)));
                    else
                        printOut(printerText(o.value(QLatin1String(api::kText))));
                }
                // Output to a pipe is buffered in blocks, so without this flush a reader behind
                // the pipe would see new lines only much later.
                std::fflush(stdout);
            }
            // false would make httplib end the transfer; following goes on until the server ends
            // it.
            return true;
        });
    if (!result) {
        ctl.unreachable();
        return ctl.exit_;
    }
    return ctl.check(result) ? Done : ctl.exit_;
}

// The page's address for each address the program is reached at: the listening one, or
// with a wildcard each of this host's (loopback first; IPv6 link-local ones need a zone a
// browser does not take, and are left out).
QList<QByteArray> pageUrls(const QUrl& address, const QString& listen, const QByteArray& key)
{
    const QString host = address.host();
    const auto wildcard = [](const QString& h) {
        return h == QLatin1String("0.0.0.0") || h == QLatin1String("::");
    };
    QList<QHostAddress> hosts;
    // The published address may name the wildcard, or already the loopback address it is
    // reached at: then the settings file's Listen= tells.
    if (wildcard(host) || wildcard(listen)) {
        const bool v6 = host == QLatin1String("::") || listen == QLatin1String("::");
        QList<QHostAddress> others;
        for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
            // The IPv4 wildcard lists IPv4 addresses alone. The IPv6 one lists both kinds, leaving
            // out IPv4-mapped addresses, which would name the same interface twice.
            if (a.protocol() == QAbstractSocket::IPv6Protocol &&
                (!v6 || a.isLinkLocal() || a.toIPv4Address()))
                continue;
            (a.isLoopback() ? hosts : others).append(a);
        }
        hosts += others;
    }
    QList<QByteArray> urls;
    // The key stands behind the "#", a part of the address that a browser keeps to itself and does
    // not send in its request.
    for (const QHostAddress& a : hosts)
        urls += "http://" + authority(a.toString(), address.port()).toUtf8() + "/#key=" + key;
    // Reached for an ordinary listening address, and for a wildcard when no interface address was
    // found, so the list has at least one entry and urls.first() in url() is valid.
    if (urls.isEmpty())
        urls += "http://" + authority(host, address.port()).toUtf8() + "/#key=" + key;
    return urls;
}

int url(const QUrl& address, const QString& listen, const QByteArray& key, bool qr)
{
    const QList<QByteArray> urls = pageUrls(address, listen, key);
    QByteArray out;
    for (const QByteArray& u : urls)
        out += u + '\n';
    if (qr) {
        // The code is for a phone: the first address another machine can reach.
        QByteArray target = urls.first();
        // When loopback addresses are all there is, the first one stays the target and a code is
        // still printed.
        for (const QByteArray& u : urls)
            if (!QHostAddress(QUrl(QString::fromUtf8(u)).host()).isLoopback()) {
                target = u;
                break;
            }
        out += '\n' + qrTerminal(target);
    }
    printOut(out);
    return Done;
}

// --- disk sets ---------------------------------------------------------------------------

std::string setPath(const QByteArray& name)
{
    return std::string(api::kSets) + '/' +
           QUrl::toPercentEncoding(ImageLibrary::textName(name)).toStdString();
}

// A word as a shell takes it back: quoted when it holds anything but plain characters.
QByteArray shellWord(const QString& word)
{
    static const QByteArray plain("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                  "._-+,:@%/=");
    const QByteArray bytes = word.toUtf8();
    if (!bytes.isEmpty() &&
        std::all_of(bytes.begin(), bytes.end(), [](char c) { return plain.contains(c); }))
        return bytes;
    // A quote inside the word closes the string, adds an escaped quote and opens it again: it's
    // becomes 'it'\''s'. An empty word comes out as a pair of quotes, so it still counts as an
    // argument.
    return '\'' + QByteArray(bytes).replace('\'', "'\\''") + '\'';
}

QByteArray joined(const QJsonArray& names)
{
    QByteArray out;
    for (const QJsonValue& v : names)
        out += (out.isEmpty() ? "" : ", ") + shown(v);
    return out;
}

// A set as lines: its name, then each drive it fills, and the images the library lacks.
QByteArray setLines(const QJsonObject& set)
{
    QByteArray out = shown(set.value(QLatin1String(api::kName)));
    // A set that could not be read has its name and the reason on one line, and no drives follow.
    if (set.value(QLatin1String(api::kError)).isString())
        return out + ": cannot be read: " + shown(set.value(QLatin1String(api::kError))) + '\n';
    out += '\n';
    const QJsonObject drives = set.value(QLatin1String(api::kSetDrives)).toObject();
    // The object's keys are drive numbers as text. Counting upwards prints the drives in order and
    // skips those the set does not fill.
    for (int n = 0; n < kDriveCount; ++n)
        if (drives.contains(QString::number(n)))
            out += "  drive " + QByteArray::number(n) + ": " +
                   joined(drives.value(QString::number(n)).toArray()) + '\n';
    const QJsonArray missing = set.value(QLatin1String(api::kMissing)).toArray();
    if (!missing.isEmpty())
        out += "  not in the library: " + joined(missing) + '\n';
    return out;
}

// The command that saves the set a zip archive's reply suggests.
QByteArray setHint(const QJsonObject& set)
{
    // Builds a line to paste into a shell, such as "halvex ctl set save Work --drive 0 A.DSK B.DSK
    // --drive 1 C.DSK". The words are quoted for the shell first, and the finished command is then
    // made displayable as a whole.
    QByteArray command =
        "halvex ctl set save " + shellWord(set.value(QLatin1String(api::kName)).toString());
    const QJsonObject drives = set.value(QLatin1String(api::kSetDrives)).toObject();
    for (auto it = drives.begin(); it != drives.end(); ++it) {
        command += " --drive " + it.key().toUtf8();
        for (const QJsonValue& image : it.value().toArray())
            command += ' ' + shellWord(image.toString());
    }
    return "These disks can become a set: " + terminalSafe(command) + '\n';
}

int listSets(Ctl& ctl)
{
    const auto res = ctl.call("GET", api::kSets);
    if (!res || ctl.json())
        return showReply(ctl, res, {});
    QByteArray out;
    for (const QJsonValue& v :
         QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).array())
        out += setLines(v.toObject());
    printOut(out);
    return Done;
}

int saveSet(Ctl& ctl, const QByteArray& name, const std::map<int, QList<QByteArray>>& given)
{
    // Without --drive the request asks the server to save what its drives hold now. Given drives
    // replace this body entirely, so the two forms are not mixed in one request.
    QJsonObject body{{QLatin1String(api::kCurrent), true}};
    if (!given.empty()) {
        QJsonObject drives;
        for (const auto& [n, images] : given) {
            QJsonArray names;
            for (const QByteArray& image : images)
                names << ImageLibrary::textName(image);
            drives.insert(QString::number(n), names);
        }
        body = QJsonObject{{QLatin1String(api::kSetDrives), drives}};
    }
    const auto res = ctl.call("PUT", setPath(name), body);
    if (!res || ctl.json())
        return showReply(ctl, res, {});
    const QJsonObject set = parse(*res);
    // Status 201 means the set is new; another success status means one of that name was there
    // before.
    QByteArray out = (res->status == 201 ? "Saved set " : "Replaced set ") + setLines(set);
    for (const QJsonValue& n : set.value(QLatin1String(api::kOutside)).toArray())
        out += "  drive " + QByteArray::number(n.toInt()) +
               " holds a disk from outside the library: left out\n";
    printOut(out);
    return Done;
}

// Exits 1 when a drive kept its disk or an image is missing; the others are in.
int loadSetCommand(Ctl& ctl, const QByteArray& name)
{
    const auto res = ctl.call("POST", setPath(name) + '/' + api::kLoad);
    if (!res)
        return ctl.exit_;
    const QJsonObject load = parse(*res);
    const QJsonArray failed = load.value(QLatin1String(api::kFailed)).toArray();
    const QJsonArray missing = load.value(QLatin1String(api::kMissing)).toArray();
    // A load that fills some drives and not others still comes as a successful reply, so the exit
    // status is worked out from the two lists, and for --json as well.
    const int exit = failed.isEmpty() && missing.isEmpty() ? Done : Refused;
    if (ctl.json()) {
        printJson(QByteArray::fromStdString(res->body));
        return exit;
    }
    QByteArray out;
    const QJsonObject inserted = load.value(QLatin1String(api::kInserted)).toObject();
    // The reply's drive list can include drives this set did not change, so a line is printed for
    // those named in inserted, whose keys are drive numbers as text.
    for (const QJsonValue& d : load.value(QLatin1String(api::kSetDrives)).toArray())
        if (inserted.contains(
                QString::number(d.toObject().value(QLatin1String(api::kDrive)).toInt())))
            out += driveLine(d.toObject());
    printOut(out);
    // What went wrong goes to standard error after the successes, so a script that reads standard
    // output gets the filled drives alone.
    if (!missing.isEmpty())
        printErr(QStringLiteral("not in the library: ") + QString::fromUtf8(joined(missing)));
    for (const QJsonValue& v : failed) {
        const QJsonObject f = v.toObject();
        printErr(QStringLiteral("drive %1 keeps its disk: %2 (%3)")
                     .arg(f.value(QLatin1String(api::kDrive)).toInt())
                     .arg(f.value(QLatin1String(api::kError)).toString(),
                          f.value(QLatin1String(api::kImage)).toString()));
    }
    return exit;
}

// What is wrong with the command line, then how it goes.
int usage(const QString& problem)
{
    // Returns the status, so a check can print its problem and leave runCtl in a single return
    // statement.
    printErr(problem);
    std::fputs(kUsage, stderr);
    return Usage;
}

// What add takes besides the image and the file.
struct FileOptions {
    QByteArray as;   // the file's name on the disk; its own name when empty
    QByteArray type; // basic, data, ml or text; from its name and bytes when empty
    int ascii = -1;  // --ascii 1, --binary 0; from the type when -1
};

// Each command and the words it takes, itself included.
struct CommandShape {
    const char* name;
    std::size_t fewest;
    std::size_t most;
};
// A new command needs an entry here, a branch in runCtl and a line in kUsage. Without the entry it
// is reported as unknown; with an entry but no branch it would fall through to the machine request
// at runCtl's end, which does not test the command's name.
constexpr CommandShape kCommands[] = {
    {"status", 1, 1},  {"images", 1, 1},  {"url", 1, 1},  {"insert", 3, 3}, {"eject", 2, 2},
    {"protect", 3, 3}, {"ls", 2, 2},      {"new", 2, 2},  {"rm", 2, 2},     {"get", 2, 4},
    {"put", 2, 3},     {"printer", 1, 1}, {"log", 1, 1},  {"port", 2, 2},   {"machine", 2, 2},
    {"logging", 2, 2}, {"fetch", 2, 2},   {"cat", 3, 3},  {"list", 3, 3},   {"add", 3, 3},
    {"del", 3, 3},     {"rename", 4, 4},  {"sets", 1, 1}, {"set", 3, 3},    {"next", 2, 2},
    {"prev", 2, 2},
};

// Why args is no command line of a known command; empty when it may be one.
QString shapeProblem(const std::vector<QByteArray>& args)
{
    // Reads args[0], so args must not be empty; runCtl tests that first.
    for (const CommandShape& c : kCommands)
        if (args[0] == c.name)
            return args.size() >= c.fewest && args.size() <= c.most
                       ? QString()
                       : QStringLiteral("wrong number of arguments for \"%1\"").arg(c.name);
    return QStringLiteral("unknown command \"%1\"").arg(QString::fromLocal8Bit(args[0]));
}

// The problem with the words of a command whose shape is right; empty when none.
QString wordProblem(const std::vector<QByteArray>& args, const FileOptions& fileOptions)
{
    // Indexes args[1] and args[2] by command without a check of its own, so shapeProblem() must
    // have passed before.
    const QByteArray& command = args[0];
    const auto onOff = [&](const QByteArray& word) { return word == "on" || word == "off"; };
    if (command == "protect" && !onOff(args[2]))
        return QStringLiteral("protect takes on or off");
    if (command == "logging" && !onOff(args[1]))
        return QStringLiteral("logging takes on or off");
    if (command == "machine" && args[1] != "1" && args[1] != "2" && args[1] != "3")
        return QStringLiteral("machine takes 1, 2 or 3");
    if (command == "port" && args[1] != "tcp" && args[1] != "none") {
        // Only the form is checked: whether a port of that number exists is left to the server.
        bool ok = false;
        args[1].toInt(&ok);
        if (!ok)
            return QStringLiteral("no port \"%1\": a number, tcp or none")
                .arg(QString::fromLocal8Bit(args[1]));
    }
    if (command == "add" && !fileOptions.type.isEmpty() && fileOptions.type != "basic" &&
        fileOptions.type != "data" && fileOptions.type != "ml" && fileOptions.type != "text")
        return QStringLiteral("--type takes basic, data, ml or text");
    if (command == "set" && args[1] != "save" && args[1] != "load" && args[1] != "rm")
        return QStringLiteral("set takes save, load or rm");
    // These commands dereference driveArg(args[1]) in runCtl without another test, so a new
    // command that takes a drive belongs in this list.
    for (const char* drive : {"insert", "eject", "protect", "next", "prev"})
        if (command == drive && !driveArg(args[1]))
            return QStringLiteral("there is no drive \"%1\"; the drives are 0 to 3")
                .arg(QString::fromLocal8Bit(args[1]));
    return {};
}

// Writes bytes to the local file target (its name's own bytes), whole or not at all; says
// why not on standard error.
bool saveLocal(const QByteArray& target, QByteArrayView bytes)
{
    if (replaceFileContents(BytePath(target), bytes))
        return true;
    printErr(
        QStringLiteral("cannot write \"%1\": %2")
            .arg(BytePath(target).displayText(), QString::fromLocal8Bit(std::strerror(errno))));
    return false;
}

int getImage(Ctl& ctl, const QByteArray& name, const QByteArray& target)
{
    const bool toStdout = target == "-";
    // Checked before the request, so nothing is downloaded in vain. The bytes of an image would
    // garble a terminal and could not be used from there.
    if (toStdout && stdoutIsTerminal()) {
        printErr(QStringLiteral("will not write a disk image to a terminal: name a file or "
                                "redirect standard output"));
        return Refused;
    }
    httplib::Result result = ctl.client().Get(api(imagePath(name)));
    if (!ctl.check(result))
        return ctl.exit_;
    const std::string& body = result->body;
    if (toStdout) {
        printOut(QByteArray::fromStdString(body));
        // A full disk or a closed pipe may show up only when the buffer is written out, so the
        // flush is part of the result; without it a cut-off image would end with status 0.
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? Done : Refused;
    }
    const QString file = BytePath(target).displayText();
    if (!saveLocal(target, QByteArrayView(body.data(), qsizetype(body.size()))))
        return Refused;
    if (ctl.json())
        printJson(
            QJsonDocument(QJsonObject{{QLatin1String(api::kName), ImageLibrary::textName(name)},
                                      {QStringLiteral("file"), file},
                                      {QLatin1String(api::kSize), qint64(body.size())}})
                .toJson(QJsonDocument::Compact));
    else
        printOut("Saved " + terminalSafe(ImageLibrary::textName(name).toUtf8()) + " to " +
                 terminalSafe(target) + " (" + QByteArray::number(qint64(body.size())) +
                 " bytes)\n");
    return Done;
}

// --- files on a disk ---------------------------------------------------------------

bool isDrive(const QByteArray& arg)
{
    // The digit always means the drive: an image whose whole name is "2" cannot be addressed
    // through the commands that ask this.
    return arg.size() == 1 && arg[0] >= '0' && arg[0] <= '3';
}

// The path of a file on the disk of an image of the library, or of the disk in drive N.
std::string diskFilePath(const QByteArray& image, const QByteArray& file)
{
    const std::string disk =
        isDrive(image) ? std::string(api::kDrives) + '/' + image.toStdString() : imagePath(image);
    // The slash is exempt from encoding, so an OS-9 path such as CMDS/list keeps its parts as path
    // segments, unlike an image name, where imagePath() encodes it.
    return disk + '/' + api::kFiles + '/' +
           QUrl::toPercentEncoding(QString::fromLocal8Bit(file), "/").toStdString();
}

bool isDirectoryReply(const httplib::Response& res)
{
    // A directory comes back as a successful JSON reply where a file comes as its bytes, so the
    // type tells them apart. The match is on the beginning, which lets a charset follow.
    return res.get_header_value("Content-Type").rfind("application/json", 0) == 0;
}

QByteArray directoryLines(const QJsonObject& directory)
{
    QByteArray out;
    for (const QJsonValue& v : directory.value(QLatin1String(api::kFiles)).toArray()) {
        const QJsonObject f = v.toObject();
        out += shown(f.value(QLatin1String(api::kName))) + '\t' +
               shown(f.value(QLatin1String(api::kFileType))) + '\t' +
               QByteArray::number(qint64(f.value(QLatin1String(api::kSize)).toDouble())) + '\n';
    }
    return out;
}

// The reply to a read of a file on a disk, or nullopt after saying why there is none. A
// directory is refused unless directoryOk.
std::optional<httplib::Response> readDiskFile(Ctl& ctl, const QByteArray& image,
                                              const QByteArray& file, bool asText, bool directoryOk)
{
    httplib::Result result = ctl.client().Get(
        api(diskFilePath(image, file)) + (asText ? "?" + std::string(api::kAsText) + "=1" : ""));
    auto res = ctl.check(result);
    // Without this, cat or get would hand out the JSON listing as if it were the file's content.
    if (res && !directoryOk && isDirectoryReply(*res)) {
        printErr(QStringLiteral("\"%1\" is a directory on that disk (ctl list shows it)")
                     .arg(QString::fromLocal8Bit(file)));
        ctl.exit_ = Refused;
        return std::nullopt;
    }
    return res;
}

int writeOut(const QByteArray& bytes)
{
    printOut(stdoutIsTerminal() ? terminalSafe(bytes, true) : bytes);
    // As in getImage, a write error counts only once the buffer is flushed, and turns the status
    // into Refused.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? Done : Refused;
}

int catFile(Ctl& ctl, const QByteArray& image, const QByteArray& file)
{
    const auto res = readDiskFile(ctl, image, file, false, false);
    return res ? writeOut(QByteArray::fromStdString(res->body)) : ctl.exit_;
}

int listFile(Ctl& ctl, const QByteArray& image, const QByteArray& file)
{
    // Asks for the text form and accepts a directory too, which is then shown as rows of name,
    // type and size. --json changes the output for a directory alone; a file's text is written as
    // it came.
    const auto res = readDiskFile(ctl, image, file, true, true);
    if (!res)
        return ctl.exit_;
    if (!isDirectoryReply(*res))
        return writeOut(QByteArray::fromStdString(res->body));
    return showReply(ctl, res, directoryLines(parse(*res)));
}

// The file name a reply's Content-Disposition gives; empty when none.
QByteArray attachmentName(const httplib::Response& res)
{
    const QByteArray header =
        QByteArray::fromStdString(res.get_header_value("Content-Disposition"));
    const qsizetype at = header.indexOf("filename=\"");
    if (at < 0)
        return {};
    // The prefix filename=" is ten characters long, so attachment; filename="HELLO.BAS" gives
    // HELLO.BAS.
    const QByteArray name = header.mid(at + 10, header.indexOf('"', at + 10) - at - 10);
    // The name comes from the server and is used for a file in the current folder. One with a
    // slash or a leading dot is dropped, so a reply can pick neither another folder nor a hidden
    // file.
    return name.contains('/') || name.startsWith('.') ? QByteArray() : name;
}

// Saves a file read off a disk to target (- for standard output; empty: its own name in
// the current folder).
int saveFile(Ctl& ctl, const httplib::Response& res, const QByteArray& image,
             const QByteArray& file, QByteArray target)
{
    const QByteArray bytes = QByteArray::fromStdString(res.body);
    if (target == "-")
        return writeOut(bytes);
    // The target is settled in three steps: the one given, else the name in the reply, else
    // "file". The write therefore always has a name.
    if (target.isEmpty())
        target = attachmentName(res);
    if (target.isEmpty())
        target = "file";
    if (!saveLocal(target, bytes))
        return Refused;
    if (ctl.json())
        printJson(
            QJsonDocument(QJsonObject{{QStringLiteral("file"), BytePath(target).displayText()},
                                      {QLatin1String(api::kSize), qint64(bytes.size())}})
                .toJson(QJsonDocument::Compact));
    else
        printOut("Saved " + terminalSafe(file) + " of " + terminalSafe(image) + " to " +
                 terminalSafe(target) + " (" + QByteArray::number(bytes.size()) + " bytes)\n");
    return Done;
}

// get with a file: IMAGE FILE DEST, or IMAGE WORD where WORD is a file on the disk when the
// image holds one of that name and else where the image goes (as get NAME FILE always did).
int get(Ctl& ctl, const std::vector<QByteArray>& args)
{
    const QByteArray& image = args[1];
    // With no further word the image's own name serves as the target too, so it is saved under
    // that name in the current folder.
    if (args.size() == 2)
        return getImage(ctl, image, image);
    // With four words there is no doubt which is the file and which the target, so no probing is
    // needed.
    if (args.size() == 4) {
        const auto res = readDiskFile(ctl, image, args[2], false, false);
        return res ? saveFile(ctl, *res, image, args[2], args[3]) : ctl.exit_;
    }
    // For an image of the library, "-" means standard output at once, with no search for a file of
    // that name on the disk.
    if (args[2] == "-" && !isDrive(image))
        return getImage(ctl, image, args[2]);
    // Whether the word names a file on the disk is found out by asking for it. A refusal is an
    // expected answer, meaning that the word is a local target, so it must not go through check(),
    // which would print it.
    httplib::Result probe = ctl.client().Get(api(diskFilePath(image, args[2])));
    if (!probe) {
        ctl.unreachable();
        return ctl.exit_;
    }
    // The probe already carries the file's bytes, so they are saved from it and not fetched a
    // second time.
    if (probe->status == 200 && !isDirectoryReply(*probe))
        return saveFile(ctl, *probe, image, args[2], {});
    if (isDrive(image)) // a drive's disk is no image to download
        return ctl.check(probe) ? Done : ctl.exit_;
    return getImage(ctl, image, args[2]);
}

QByteArray kindText(const QJsonObject& stored)
{
    // Types other than basic and ml are shown by the API's own word, so ASCII data reads "data,
    // ASCII".
    const QString type = stored.value(QLatin1String(api::kFileType)).toString();
    QByteArray text = type == QLatin1String("basic") ? "BASIC program"
                      : type == QLatin1String("ml")  ? "machine language"
                                                     : type.toUtf8();
    if (stored.value(QLatin1String(api::kAscii)).toBool())
        text += ", ASCII";
    return text;
}

QByteArray freeText(const QJsonObject& reply)
{
    return QByteArray::number(qint64(reply.value(QLatin1String(api::kFree)).toDouble())) +
           " bytes free";
}

int addFile(Ctl& ctl, const QByteArray& image, const QByteArray& file, const FileOptions& options,
            bool replace)
{
    // Opened by the name's own bytes, which need not be UTF-8.
    const BytePath local(file);
    const QString path = local.displayText();
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    QFile source;
    if (fd < 0 || !source.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        printErr(QStringLiteral("cannot read \"%1\": %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        if (fd >= 0)
            ::close(fd);
        return Refused;
    }
    // Refused here rather than cut off by the server halfway through.
    constexpr qint64 kLargest = decb::kGranules * decb::kGranuleBytes;
    // The bound is what the format's granules hold together. How much of that is free on this
    // image is not known on this side.
    if (source.size() > kLargest) {
        printErr(QStringLiteral("\"%1\" (%2 bytes) is larger than a Disk BASIC disk holds (%3 "
                                "bytes)")
                     .arg(path)
                     .arg(source.size())
                     .arg(kLargest));
        return Refused;
    }
    const QByteArray bytes = source.readAll();
    // --as gives the name on the disk; without it the last part of the local path is used, and the
    // server's reply shows what was stored.
    const QByteArray name = options.as.isEmpty() ? fileName(local) : options.as;
    std::string query;
    // The first parameter is joined with "?", later ones with "&". Values are percent-encoded,
    // since the query is put into the request line as it is.
    const auto ask = [&query](const char* key, const QByteArray& value) {
        query += (query.empty() ? "?" : "&") + std::string(key) + '=' +
                 QUrl::toPercentEncoding(QString::fromLocal8Bit(value)).toStdString();
    };
    if (!options.type.isEmpty())
        ask(api::kFileType, options.type);
    // -1 sends no parameter at all, which leaves the choice to the server; 0 and 1 are explicit
    // requests.
    if (options.ascii >= 0)
        ask(api::kAscii, options.ascii ? "1" : "0");
    if (replace)
        ask(api::kReplace, "1");
    const auto reply = ctl.put(diskFilePath(image, name) + query, bytes);
    if (!reply)
        return ctl.exit_;
    if (ctl.json()) {
        printJson(*reply);
        return Done;
    }
    const QJsonObject stored = QJsonDocument::fromJson(*reply).object();
    printOut("Stored " + shown(stored.value(QLatin1String(api::kName))) + " on " +
             terminalSafe(ImageLibrary::textName(image).toUtf8()) + " (" +
             QByteArray::number(qint64(stored.value(QLatin1String(api::kSize)).toDouble())) +
             " bytes, " + kindText(stored) + "); " + freeText(stored) + '\n');
    return Done;
}

int deleteFile(Ctl& ctl, const QByteArray& image, const QByteArray& file)
{
    const auto res = ctl.call("DELETE", diskFilePath(image, file));
    return showReply(ctl, res,
                     res ? "Removed " + terminalSafe(file) + " from " +
                               terminalSafe(ImageLibrary::textName(image).toUtf8()) + "; " +
                               freeText(parse(*res)) + '\n'
                         : QByteArray());
}

int renameFile(Ctl& ctl, const QByteArray& image, const QByteArray& from, const QByteArray& to)
{
    const auto res = ctl.call("POST", diskFilePath(image, from),
                              QJsonObject{{QLatin1String(api::kName), QString::fromLocal8Bit(to)}});
    // The new name is printed from the reply and not from the command line, so the user sees the
    // name as the disk now has it.
    return showReply(ctl, res,
                     res ? "Renamed " + terminalSafe(from) + " to " +
                               shown(parse(*res).value(QLatin1String(api::kName))) + " on " +
                               terminalSafe(ImageLibrary::textName(image).toUtf8()) + '\n'
                         : QByteArray());
}

// This run's printer output (or the last flush) as a PDF file, or on standard output.
int getPrinterPdf(Ctl& ctl, const QByteArray& target, bool last)
{
    const bool toStdout = target == "-";
    // As with a disk image, a terminal is refused before the request is sent, and the user is
    // pointed to a file or a redirection.
    if (toStdout && stdoutIsTerminal()) {
        printErr(QStringLiteral("will not write a PDF to a terminal: name a file or redirect "
                                "standard output"));
        return Refused;
    }
    httplib::Result result = ctl.client().Get(
        api(std::string(api::kPrinterPdf) +
            (last ? "?" + std::string(api::kFrom) + "=" + api::kFromLast : std::string())));
    if (!ctl.check(result))
        return ctl.exit_;
    const std::string& body = result->body;
    if (toStdout) {
        printOut(QByteArray::fromStdString(body));
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? Done : Refused;
    }
    if (!saveLocal(target, QByteArrayView(body.data(), qsizetype(body.size()))))
        return Refused;
    if (ctl.json())
        printJson(
            QJsonDocument(QJsonObject{{QStringLiteral("file"), BytePath(target).displayText()},
                                      {QLatin1String(api::kSize), qint64(body.size())}})
                .toJson(QJsonDocument::Compact));
    else
        printOut("Saved the printer output to " + terminalSafe(target) + " (" +
                 QByteArray::number(qint64(body.size())) + " bytes)\n");
    return Done;
}

// The handler does no more than set this flag, which is what a signal handler may do with such a
// type. fetch() looks at it between two requests and does the cancelling there.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void onInterrupt(int)
{
    interrupted = 1;
}

// A line of progress drawn over itself: a bar when the size is known.
QByteArray progressLine(qint64 bytes, qint64 total)
{
    // Without a known size there is nothing to draw a bar against, so the count stands alone. The
    // leading CR goes back to the start of the line, so the next text covers this one.
    if (total <= 0)
        return "\r" + QByteArray::number(bytes) + " bytes";
    constexpr int width = 30;
    // 512 of 1024 bytes give 30 * 512 / 1024 = 15, half the bar. The minimum holds the bar at full
    // width if more bytes arrive than were announced, which would otherwise make the count of
    // blanks negative.
    const int filled = int(qMin<qint64>(width, bytes * width / total));
    return "\r[" + QByteArray(filled, '#') + QByteArray(width - filled, ' ') + "] " +
           QByteArray::number(bytes) + " / " + QByteArray::number(total) + " bytes";
}

// Starts a fetch and follows it to its end by asking for its state: a bar on a terminal
// meanwhile; Ctrl+C cancels it on the server.
int fetch(Ctl& ctl, const QByteArray& url, const QByteArray& name, int drive)
{
    QJsonObject request{{QLatin1String(api::kUrl), QString::fromLocal8Bit(url)}};
    if (!name.isEmpty())
        request.insert(QLatin1String(api::kName), ImageLibrary::textName(name));
    if (drive >= 0)
        request.insert(QLatin1String(api::kInsertDrive), drive);
    // Installed before the request, so a Ctrl+C while the fetch is being started is remembered and
    // sent on as a cancellation in the first round. The default action would end this program
    // without telling the server.
    std::signal(SIGINT, onInterrupt);
    const auto started = ctl.call("POST", api::kFetch, request);
    if (!started)
        return ctl.exit_;
    const std::string path = std::string(api::kFetch) + '/' +
                             std::to_string(parse(*started).value(QLatin1String(api::kId)).toInt());
    // --json wants one document on standard output, so the bar is left out there as well as when
    // output is not a terminal.
    const bool bar = stdoutIsTerminal() && !ctl.json();
    QJsonObject state = parse(*started);
    // The server does the download; this loop asks for its state about ten times a second and ends
    // with the first state that is not running. A fetch finished by the time of the first reply
    // skips the loop.
    while (state.value(QLatin1String(api::kState)).toString() ==
           QLatin1String(api::kFetchRunning)) {
        if (interrupted) {
            // The server is told to drop the fetch, and 130 is returned only if it accepted;
            // otherwise the status of the failed request counts.
            const auto res = ctl.call("DELETE", path);
            if (bar)
                printOut("\n");
            printErr(QStringLiteral("the fetch was cancelled"));
            return res ? Interrupted : ctl.exit_;
        }
        if (bar) {
            // A total that is absent or no number becomes -1, which progressLine() takes as
            // unknown.
            printOut(progressLine(qint64(state.value(QLatin1String(api::kBytes)).toDouble()),
                                  qint64(state.value(QLatin1String(api::kTotal)).toDouble(-1))));
            std::fflush(stdout);
        }
        ::usleep(100 * 1000);
        const auto res = ctl.call("GET", path);
        if (!res)
            return ctl.exit_;
        state = parse(*res);
    }
    const QString end = state.value(QLatin1String(api::kState)).toString();
    // The last bar drawn in the loop shows an earlier state, so it is drawn once more with the
    // final numbers before the line is closed.
    if (bar && end == QLatin1String(api::kFetchDone))
        printOut(progressLine(qint64(state.value(QLatin1String(api::kBytes)).toDouble()),
                              qint64(state.value(QLatin1String(api::kTotal)).toDouble(-1))));
    if (bar)
        printOut("\n");
    // A state that is neither running nor done is a failure, with its reason in the error member.
    if (end != QLatin1String(api::kFetchDone)) {
        printErr(state.value(QLatin1String(api::kError)).toString());
        return Refused;
    }
    if (ctl.json()) {
        printJson(QJsonDocument(state).toJson(QJsonDocument::Compact));
        return Done;
    }
    QByteArray said =
        "Fetched " + shown(state.value(QLatin1String(api::kName))) + " (" +
        QByteArray::number(qint64(state.value(QLatin1String(api::kBytes)).toDouble())) +
        " bytes) into the library";
    if (drive >= 0)
        said += " and drive " + QByteArray::number(drive);
    printOut(said + '\n');
    return Done;
}

} // namespace

// Works in stages that each can end the run: options and words, the checks between them, the
// address, the key, the confirmation, and then one command. Options may stand anywhere among the
// words. The first two stages send nothing, so their errors do not depend on a running program.
int runCtl(int argc, char** argv)
{
    // A server that refuses an upload closes the connection before it is all sent: that
    // is a reply to report, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    BytePath config;
    bool json = false, replace = false, followOn = false, qr = false, last = false;
    QByteArray pdfTarget;                       // of the printer output
    QByteArray format;                          // of a new image
    QByteArray member;                          // of a zip file to insert
    QByteArray fetchName, insertDrive;          // of a fetch
    FileOptions fileOptions;                    // of a file added to a disk
    std::map<int, QList<QByteArray>> setDrives; // of a set to save
    std::vector<QByteArray> args;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        // Where an option needs a value and is the last word, the i + 1 test fails and it falls
        // through to the unknown-option branch further down. The same pattern is used for the
        // other options with a value.
        if (a == "--config" && i + 1 < argc)
            config = BytePath(argv[++i]);
        else if (a.startsWith("--config="))
            config = BytePath(a.mid(9));
        else if (a == "--json")
            json = true;
        else if (a == "--replace")
            replace = true;
        else if (a == "--follow")
            followOn = true;
        else if (a == "--qr")
            qr = true;
        else if (a == "--pdf" && i + 1 < argc)
            pdfTarget = argv[++i];
        else if (a.startsWith("--pdf="))
            pdfTarget = a.mid(6);
        else if (a == "--last")
            last = true;
        else if (a == "--format" && i + 1 < argc)
            format = argv[++i];
        else if (a.startsWith("--format="))
            format = a.mid(9);
        else if (a == "--member" && i + 1 < argc)
            member = argv[++i];
        else if (a.startsWith("--member="))
            member = a.mid(9);
        else if (a == "--name" && i + 1 < argc)
            fetchName = argv[++i];
        else if (a == "--insert" && i + 1 < argc)
            insertDrive = argv[++i];
        else if (a == "--as" && i + 1 < argc)
            fileOptions.as = argv[++i];
        else if (a.startsWith("--as="))
            fileOptions.as = a.mid(5);
        else if (a == "--type" && i + 1 < argc)
            fileOptions.type = argv[++i];
        else if (a.startsWith("--type="))
            fileOptions.type = a.mid(7);
        else if (a == "--ascii" || a == "--binary")
            fileOptions.ascii = a == "--ascii";
        else if (a == "--drive") {
            // --drive takes the words after its number until the next one that starts with "--".
            // So the set's name has to come before it: in "set save Work --drive 0 A.DSK B.DSK" a
            // name put at the end would be taken for an image.
            const auto n = i + 1 < argc ? driveArg(argv[++i]) : std::nullopt;
            if (!n)
                return usage(QStringLiteral("--drive takes a drive, 0 to 3, and its images"));
            // A second --drive with the same number adds to the list already there, so the images
            // form one sequence in the order given.
            QList<QByteArray>& images = setDrives[*n];
            while (i + 1 < argc && !QByteArray(argv[i + 1]).startsWith("--"))
                images << argv[++i];
            if (images.isEmpty())
                return usage(QStringLiteral("--drive %1 takes one or more images").arg(*n));
        } else if (a == "--help" || a == "-h")
            return std::fputs(kUsage, stdout), Done;
        else if (a.startsWith("--") ||
                 (a == "-" && (args.size() < 2 || args.size() > 3 || args[0] != "get")))
            return usage(QStringLiteral("unknown option \"%1\"").arg(QString::fromLocal8Bit(a)));
        else
            args.push_back(a);
    }
    if (args.empty())
        return usage(QStringLiteral("no command"));
    // The order matters: the word check indexes the arguments by command and relies on their
    // number being right, and the tests on options below read args[1] for set.
    if (const QString problem = shapeProblem(args); !problem.isEmpty())
        return usage(problem);
    if (const QString problem = wordProblem(args, fileOptions); !problem.isEmpty())
        return usage(problem);
    const QByteArray command = args[0];
    const auto count = args.size();
    // isNull() tells an option that was not given from one given with an empty value; an empty
    // --insert therefore still reaches the drive check below and is refused there.
    if ((!fetchName.isEmpty() || !insertDrive.isNull()) && command != "fetch")
        return usage(QStringLiteral("--name and --insert go with fetch"));
    if (!setDrives.empty() && (command != "set" || args[1] != "save"))
        return usage(QStringLiteral("--drive goes with set save"));
    if ((!pdfTarget.isNull() || last) && command != "printer")
        return usage(QStringLiteral("--pdf and --last go with printer"));
    if (pdfTarget.isNull() && last)
        return usage(QStringLiteral("--last goes with --pdf"));
    // A PDF is made from the output so far, so it does not go together with following.
    if (!pdfTarget.isNull() && (pdfTarget.isEmpty() || followOn))
        return usage(QStringLiteral("--pdf takes a file (or -) and does not follow"));
    if ((!fileOptions.as.isNull() || !fileOptions.type.isNull() || fileOptions.ascii >= 0) &&
        command != "add")
        return usage(QStringLiteral("--as, --type, --ascii and --binary go with add"));
    // Checked here because the fetch branch dereferences driveArg(insertDrive) without another
    // test.
    if (!insertDrive.isNull() && !driveArg(insertDrive))
        return usage(QStringLiteral("there is no drive \"%1\"; the drives are 0 to 3")
                         .arg(QString::fromLocal8Bit(insertDrive)));

    const BytePath settingsPath = config.isEmpty() ? SettingsFile::defaultPath() : config;
    // The address is looked up before the key is read, so when no program runs the user hears of
    // that and not of a key file that may not exist yet.
    const std::optional<QUrl> address = discover(settingsPath);
    if (!address)
        return Unreachable;
    // load and not loadOrCreate: a key made up on this side would mean nothing to the running
    // program, so a missing file is an error here.
    const ControlKey key = ControlKey::load(ControlKey::pathFor(settingsPath));
    if (key.key.isEmpty()) {
        printErr(key.problem);
        return Unreachable;
    }
    // Read from the same file for two purposes: the upload limit, which lets upload() refuse a
    // large file early, and the Listen host, which tells url() whether to list this host's
    // addresses.
    const ControlSettings settings = ControlSettings::read(SettingsFile(settingsPath));
    Ctl ctl(*address, key.key, json, settings.maxUpload);
    // Stands before the commands, so none of them sends a request to a program that serves another
    // settings file.
    if (!ctl.confirm(settingsPath))
        return ctl.exit_;

    if (command == "status")
        return status(ctl);
    if (command == "images")
        return images(ctl);
    // The address comes from the lock file and the key from its own, so nothing more is requested
    // than the confirmation above.
    if (command == "url")
        return url(*address, settings.off ? QString() : settings.host, key.key, qr);
    if (command == "insert")
        return insert(ctl, *driveArg(args[1]), args[2], replace, member);
    if (command == "eject") {
        // The replies of eject, protect, insert, next and prev are read as the drive's new state,
        // so they share driveLine() for their output.
        const auto res = ctl.call("POST", drivePath(*driveArg(args[1]), api::kEject));
        return showReply(ctl, res, res ? driveLine(parse(*res)) : QByteArray());
    }
    if (command == "protect") {
        const auto res = ctl.call("POST", drivePath(*driveArg(args[1]), api::kProtect),
                                  QJsonObject{{QLatin1String(api::kOn), args[2] == "on"}});
        return showReply(ctl, res, res ? driveLine(parse(*res)) : QByteArray());
    }
    if (command == "ls")
        return listFiles(ctl, args[1]);
    if (command == "new") {
        const QString name = ImageLibrary::textName(args[1]);
        QJsonObject request{{QLatin1String(api::kName), name}};
        if (!format.isEmpty())
            request.insert(QLatin1String(api::kFormat), QString::fromUtf8(format));
        const auto res = ctl.call("POST", api::kImages, request);
        QByteArray made;
        if (res) {
            // A size of 0 is an image without content, made when no format was asked for, and is
            // reported as "empty" instead of "0 bytes".
            const qint64 size = qint64(parse(*res).value(QLatin1String(api::kSize)).toDouble());
            made = "Made " + shown(name) + " (" +
                   (size == 0 ? QByteArray("empty")
                              : (format == "decb" ? "Disk BASIC, " : "") +
                                    QByteArray::number(size) + " bytes") +
                   ") in the library\n";
        }
        return showReply(ctl, res, made);
    }
    if (command == "rm") {
        const auto res = ctl.call("DELETE", imagePath(args[1]));
        return showReply(ctl, res,
                         "Removed " + terminalSafe(ImageLibrary::textName(args[1]).toUtf8()) +
                             " from the library\n");
    }
    if (command == "sets")
        return listSets(ctl);
    if (command == "set" && args[1] == "save")
        return saveSet(ctl, args[2], setDrives);
    if (command == "set" && args[1] == "load")
        return loadSetCommand(ctl, args[2]);
    // Only rm is left by now: wordProblem() lets save, load and rm through, and the first two have
    // returned.
    if (command == "set") {
        const auto res = ctl.call("DELETE", setPath(args[2]));
        return showReply(ctl, res,
                         "Removed set " + terminalSafe(ImageLibrary::textName(args[2]).toUtf8()) +
                             '\n');
    }
    if (command == "next" || command == "prev") {
        const auto res = ctl.call(
            "POST", drivePath(*driveArg(args[1]), command == "next" ? api::kNext : api::kPrev));
        return showReply(ctl, res, res ? driveLine(parse(*res)) : QByteArray());
    }
    // -1 stands for "no drive" and keeps the insert member out of the request.
    if (command == "fetch")
        return fetch(ctl, args[1], fetchName, insertDrive.isNull() ? -1 : *driveArg(insertDrive));
    if (command == "get")
        return get(ctl, args);
    if (command == "cat")
        return catFile(ctl, args[1], args[2]);
    if (command == "list")
        return listFile(ctl, args[1], args[2]);
    if (command == "add")
        return addFile(ctl, args[1], args[2], fileOptions, replace);
    if (command == "del")
        return deleteFile(ctl, args[1], args[2]);
    if (command == "rename")
        return renameFile(ctl, args[1], args[2], args[3]);
    if (command == "put") {
        const BytePath file(args[1]);
        // The name in the library is the second word if there is one, else the last part of the
        // path. quiet is off, so put also tells when the same bytes are there already.
        return upload(ctl, file, count == 3 ? args[2] : fileName(file), replace, false);
    }
    if (command == "printer") {
        // --follow wins over the single request and prints new output as it comes; what was
        // printed before is not fetched first.
        if (followOn)
            return follow(ctl, api::kEventPrinter);
        if (!pdfTarget.isNull())
            return getPrinterPdf(ctl, pdfTarget, last);
        const auto res = ctl.call("GET", api::kPrinter);
        return showReply(ctl, res,
                         res ? printerText(parse(*res).value(QLatin1String(api::kText)))
                             : QByteArray());
    }
    if (command == "log") {
        if (followOn)
            return follow(ctl, api::kEventLog);
        const auto res = ctl.call("GET", api::kLog);
        // The lines are printed here, and showReply() then adds the JSON form or the exit status;
        // its empty text prints nothing.
        if (res && !ctl.json())
            printLogLines(parse(*res).value(QLatin1String(api::kLines)));
        return showReply(ctl, res, {});
    }
    if (command == "logging") {
        const auto res = ctl.call("POST", api::kLogging,
                                  QJsonObject{{QLatin1String(api::kOn), args[1] == "on"}});
        return showReply(ctl, res, "logging: " + args[1] + '\n');
    }
    if (command == "port") {
        // The API takes a number, so "tcp" is sent as 100 and "none" as 0. Other words are known
        // to be numbers, because wordProblem() has tested them.
        const int n = args[1] == "tcp" ? 100 : args[1] == "none" ? 0 : args[1].toInt();
        const auto res = ctl.call("POST", api::kPort, QJsonObject{{QStringLiteral("port"), n}});
        return showReply(ctl, res,
                         res ? "port: " +
                                   shown(parse(*res)
                                             .value(QStringLiteral("port"))
                                             .toObject()
                                             .value(QLatin1String(api::kName))) +
                                   '\n'
                             : QByteArray());
    }
    // machine
    const auto res =
        ctl.call("POST", api::kMachine, QJsonObject{{QStringLiteral("machine"), args[1].toInt()}});
    // Success prints nothing unless --json asks for the reply; the status command shows the
    // machine that is set.
    return showReply(ctl, res, {});
}

} // namespace halvex
