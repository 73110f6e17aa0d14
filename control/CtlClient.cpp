#include "control/CtlClient.h"

#include "control/ControlKey.h"
#include "control/ControlSettings.h"
#include "control/ImageLibrary.h"
#include "control/StatisticNames.h"
#include "platform/NativePath.h"
#include "server/SettingsFile.h"

#include <httplib.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUrl>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace halvex {

namespace {

enum Exit { Done = 0, Refused = 1, Usage = 2, Unreachable = 3 };

constexpr const char* kUsage =
    "usage: halvex ctl [--config FILE] [--json] COMMAND\n"
    "commands:\n"
    "  status                      the port, machine, logging, drives and statistics\n"
    "  images                      the images of the library\n"
    "  insert N IMAGE|FILE         puts an image into drive N (a file is uploaded first)\n"
    "  eject N                     takes the disk out of drive N\n"
    "  protect N on|off            write-protects the disk in drive N, or not\n"
    "  new NAME [--format decb]    makes a new image: empty, or a formatted Disk BASIC disk\n"
    "  ls NAME|N                   the files on an image, or on the disk in drive N\n"
    "  get NAME [FILE]             downloads an image\n"
    "  put FILE [NAME] [--replace] uploads a file into the library\n"
    "  rm NAME                     removes an image\n"
    "  printer [--follow]          this run's printer output\n"
    "  log --follow                follows the activity log\n"
    "  port N|tcp|none             picks the port\n"
    "  machine 1|2|3               picks the machine type\n"
    "  url                         the address of the control page, with the key\n";

void printErr(const QString& text)
{
    std::fprintf(stderr, "halvex ctl: %s\n", text.toLocal8Bit().constData());
}
void printOut(const QByteArray& text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
}

// One connection to the server, with the key on every request.
class Ctl {
public:
    Ctl(const ControlSettings& settings, const QByteArray& key, bool json)
        : json_(json), client_(connectHost(settings.host).toStdString(), settings.port)
    {
        ControlSettings shown = settings;
        shown.host = connectHost(settings.host);
        address_ = QStringLiteral("http://") + shown.authority();
        client_.set_bearer_token_auth(key.toStdString());
        client_.set_connection_timeout(3, 0);
        client_.set_read_timeout(60, 0);
        client_.set_write_timeout(60, 0);
    }

    static QString connectHost(const QString& host)
    {
        if (host == QLatin1String("0.0.0.0"))
            return QStringLiteral("127.0.0.1");
        if (host == QLatin1String("::"))
            return QStringLiteral("::1");
        return host;
    }

    // The reply, or nullopt after telling why (exit_ says how to end).
    std::optional<httplib::Response> call(const std::string& method, const std::string& path,
                                          const QJsonObject& body = {})
    {
        const std::string full = "/api/v1" + path;
        const std::string text = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
        httplib::Result result = method == "GET" ? client_.Get(full)
                                 : method == "DELETE"
                                     ? client_.Delete(full)
                                     : client_.Post(full, text, "application/json");
        return check(result);
    }

    std::optional<httplib::Response> check(httplib::Result& result)
    {
        if (!result) {
            printErr(QStringLiteral("the server is not running or cannot be reached at %1")
                         .arg(address_));
            exit_ = Unreachable;
            return std::nullopt;
        }
        if (result->status >= 300) {
            const QJsonObject error =
                QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object();
            QString text = error.value(QStringLiteral("error")).toString();
            if (result->status == 401)
                text = QStringLiteral("the server refused the access key (%1)").arg(text);
            printErr(text.isEmpty() ? QStringLiteral("refused (%1)").arg(result->status) : text);
            exit_ = Refused;
            return std::nullopt;
        }
        return *result;
    }

    httplib::Client& client() { return client_; }
    QString address() const { return address_; }
    bool json() const { return json_; }
    int exit_ = Done;

private:
    bool json_;
    httplib::Client client_;
    QString address_;
};

QJsonValue parse(const httplib::Response& res)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(res.body)).object();
}
QJsonArray parseArray(const httplib::Response& res)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(res.body)).array();
}

std::string imagePath(const QByteArray& name)
{
    return "/images/" + QUrl::toPercentEncoding(ImageLibrary::textName(name)).toStdString();
}

std::optional<int> driveArg(const QByteArray& text)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    return ok && n >= 0 && n <= 3 ? std::optional<int>(n) : std::nullopt;
}

QByteArray driveLine(const QJsonObject& d)
{
    QString text = QStringLiteral("drive %1: ").arg(d.value(QStringLiteral("drive")).toInt());
    if (d.value(QStringLiteral("path")).isNull())
        text += QStringLiteral("empty");
    else
        text += d.value(QStringLiteral("image")).isString()
                    ? d.value(QStringLiteral("image")).toString()
                    : d.value(QStringLiteral("path")).toString();
    if (d.value(QStringLiteral("readonly")).toBool())
        text += QStringLiteral(" (read-only file)");
    else if (d.value(QStringLiteral("protect")).toBool())
        text += QStringLiteral(" (write-protected)");
    return text.toUtf8() + '\n';
}

int showReply(Ctl& ctl, const std::optional<httplib::Response>& res, const QByteArray& human)
{
    if (!res)
        return ctl.exit_;
    printOut(ctl.json() ? QByteArray::fromStdString(res->body) + '\n' : human);
    return Done;
}

int status(Ctl& ctl)
{
    const auto res = ctl.call("GET", "/status");
    if (!res || ctl.json())
        return showReply(ctl, res, {});
    const QJsonObject s = parse(*res).toObject();
    const QJsonObject port = s.value(QStringLiteral("port")).toObject();
    QByteArray out = "port: " + port.value(QStringLiteral("name")).toString().toUtf8();
    if (port.value(QStringLiteral("device")).isString())
        out += " (" + port.value(QStringLiteral("device")).toString().toUtf8() + ")";
    out += "\nmachine: " + QByteArray::number(s.value(QStringLiteral("machine")).toInt()) + " at " +
           QByteArray::number(s.value(QStringLiteral("baud")).toInt()) + " bps\n";
    out += QByteArray("logging: ") + (s.value(QStringLiteral("logging")).toBool() ? "on" : "off") +
           '\n';
    for (const QJsonValue& d : s.value(QStringLiteral("drives")).toArray())
        out += driveLine(d.toObject());
    out += "printer: " +
           QByteArray::number(s.value(QStringLiteral("printer"))
                                  .toObject()
                                  .value(QStringLiteral("pending"))
                                  .toInt()) +
           " bytes waiting\n";
    // As the window shows them: its labels, top to bottom.
    const QJsonObject stats = s.value(QStringLiteral("statistics")).toObject();
    for (int f = 0; f < Statistics::FieldCount; ++f)
        out += Statistics::labelCaption(Statistics::Field(f)).toUtf8() + ' ' +
               stats.value(QLatin1String(kStatisticNames[size_t(f)])).toString().toUtf8() + '\n';
    printOut(out);
    return Done;
}

// The files of an image of the library, or of the disk in drive N (a lone digit 0..3).
int listFiles(Ctl& ctl, const QByteArray& arg)
{
    const bool drive = arg.size() == 1 && arg[0] >= '0' && arg[0] <= '3';
    const auto res = ctl.call("GET", drive ? "/drives/" + arg.toStdString() + "/files"
                                           : imagePath(arg) + "/files");
    if (!res || ctl.json())
        return showReply(ctl, res, {});
    const QJsonObject c = parse(*res).toObject();
    const QString format = c.value(QStringLiteral("format")).toString();
    QByteArray out = "format: " +
                     (format == QStringLiteral("decb")  ? QByteArray("Disk BASIC")
                      : format == QStringLiteral("os9") ? QByteArray("OS-9")
                                                        : QByteArray("unknown format")) +
                     '\n';
    if (!c.value(QStringLiteral("label")).toString().isEmpty())
        out += "label: " + c.value(QStringLiteral("label")).toString().toUtf8() + '\n';
    if (c.value(QStringLiteral("header")).isString())
        out += "header: " + c.value(QStringLiteral("header")).toString().toUtf8() + '\n';
    if (c.value(QStringLiteral("refusal")).isString())
        out += "not served: " + c.value(QStringLiteral("refusal")).toString().toUtf8() + '\n';
    out += "sectors: " + QByteArray::number(qint64(c.value(QStringLiteral("sectors")).toDouble())) +
           '\n';
    if (!c.value(QStringLiteral("free")).isNull())
        out += "free: " + QByteArray::number(qint64(c.value(QStringLiteral("free")).toDouble())) +
               " bytes\n";
    if (c.value(QStringLiteral("damaged")).toBool())
        out += "damaged: " + c.value(QStringLiteral("problem")).toString().toUtf8() + '\n';
    for (const QJsonValue& v : c.value(QStringLiteral("files")).toArray()) {
        const QJsonObject f = v.toObject();
        out += f.value(QStringLiteral("name")).toString().toUtf8() + '\t' +
               f.value(QStringLiteral("type")).toString().toUtf8() + '\t' +
               QByteArray::number(qint64(f.value(QStringLiteral("size")).toDouble())) + '\n';
    }
    printOut(out);
    return Done;
}

int images(Ctl& ctl)
{
    const auto res = ctl.call("GET", "/images");
    if (!res || ctl.json())
        return showReply(ctl, res, {});
    QByteArray out;
    for (const QJsonValue& v : parseArray(*res)) {
        const QJsonObject i = v.toObject();
        out += i.value(QStringLiteral("name")).toString().toUtf8() + '\t' +
               QByteArray::number(qint64(i.value(QStringLiteral("size")).toDouble())) + '\t' +
               i.value(QStringLiteral("modified")).toString().toUtf8();
        if (!i.value(QStringLiteral("drive")).isNull())
            out += "\tin drive " + QByteArray::number(i.value(QStringLiteral("drive")).toInt());
        out += '\n';
    }
    printOut(out);
    return Done;
}

// Uploads the file under name; an image of that name with other bytes is replaced only
// when asked. Gives the exit status.
int upload(Ctl& ctl, const QString& file, const QByteArray& name, bool replace, bool quietWhenSame)
{
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly)) {
        printErr(QStringLiteral("cannot read \"%1\": %2").arg(file, source.errorString()));
        return Refused;
    }
    const QByteArray bytes = source.readAll();
    if (!replace || quietWhenSame) {
        httplib::Result existing = ctl.client().Get("/api/v1" + imagePath(name));
        if (!existing) {
            printErr(QStringLiteral("the server is not running or cannot be reached at %1")
                         .arg(ctl.address()));
            return Unreachable;
        }
        if (existing->status == 200) {
            if (QByteArray::fromStdString(existing->body) == bytes)
                return quietWhenSame
                           ? Done
                           : (printErr(QStringLiteral("the same image is in the library already")),
                              Done);
            if (!replace) {
                printErr(QStringLiteral("a different image named \"%1\" is in the library; add "
                                        "--replace to replace it")
                             .arg(ImageLibrary::textName(name)));
                return Refused;
            }
        }
    }
    std::string path = "/api/v1" + imagePath(name) + (replace ? "?replace=1" : "");
    httplib::Result result =
        ctl.client().Put(path, bytes.constData(), size_t(bytes.size()), "application/octet-stream");
    return ctl.check(result) ? Done : ctl.exit_;
}

int insert(Ctl& ctl, int n, const QByteArray& arg, bool replace)
{
    QByteArray name = arg;
    const QString asPath = pathFromNative(arg);
    if (arg.contains('/') || QFileInfo(asPath).isFile()) {
        name = nativePath(QFileInfo(asPath).fileName());
        if (const int status = upload(ctl, asPath, name, replace, true); status != Done)
            return status;
    }
    const auto res = ctl.call("POST", "/drives/" + std::to_string(n) + "/insert",
                              QJsonObject{{QStringLiteral("image"), ImageLibrary::textName(name)}});
    return showReply(ctl, res, res ? driveLine(parse(*res).toObject()) : QByteArray());
}

int follow(Ctl& ctl, const char* wanted)
{
    std::string buffer;
    httplib::Result result = ctl.client().Get("/api/v1/events", [&](const char* data, size_t size) {
        buffer.append(data, size);
        size_t end;
        while ((end = buffer.find("\n\n")) != std::string::npos) {
            const QByteArray event = QByteArray::fromStdString(buffer.substr(0, end));
            buffer.erase(0, end + 2);
            QByteArray name, payload;
            for (const QByteArray& line : event.split('\n')) {
                if (line.startsWith("event: "))
                    name = line.mid(7);
                else if (line.startsWith("data: "))
                    payload = line.mid(6);
            }
            if (name != wanted)
                continue;
            if (ctl.json()) {
                printOut(payload + '\n');
            } else {
                const QJsonObject o = QJsonDocument::fromJson(payload).object();
                if (o.value(QStringLiteral("lines")).isArray())
                    for (const QJsonValue& l : o.value(QStringLiteral("lines")).toArray())
                        printOut(l.toString().toUtf8() + '\n');
                else
                    printOut(o.value(QStringLiteral("text")).toString().toLatin1());
            }
            std::fflush(stdout);
        }
        return true;
    });
    if (!result) {
        printErr(QStringLiteral("the server is not running or cannot be reached at %1")
                     .arg(ctl.address()));
        return Unreachable;
    }
    if (result->status != 200)
        return ctl.check(result) ? Done : ctl.exit_;
    return Done;
}

// What is wrong with the command line, then how it goes.
int usage(const QString& problem)
{
    printErr(problem);
    std::fputs(kUsage, stderr);
    return Usage;
}

int noDrive(const QByteArray& arg)
{
    return usage(QStringLiteral("there is no drive \"%1\"; the drives are 0 to 3")
                     .arg(QString::fromLocal8Bit(arg)));
}

// Each command and the words it takes, itself included.
struct CommandShape {
    const char* name;
    std::size_t fewest;
    std::size_t most;
};
constexpr CommandShape kCommands[] = {
    {"status", 1, 1},  {"images", 1, 1},  {"url", 1, 1}, {"insert", 3, 3}, {"eject", 2, 2},
    {"protect", 3, 3}, {"ls", 2, 2},      {"new", 2, 2}, {"rm", 2, 2},     {"get", 2, 3},
    {"put", 2, 3},     {"printer", 1, 1}, {"log", 1, 1}, {"port", 2, 2},   {"machine", 2, 2},
};

// Why args is no command line of a known command; empty when it may be one.
QString shapeProblem(const std::vector<QByteArray>& args)
{
    for (const CommandShape& c : kCommands)
        if (args[0] == c.name)
            return args.size() >= c.fewest && args.size() <= c.most
                       ? QString()
                       : QStringLiteral("wrong number of arguments for \"%1\"").arg(c.name);
    return QStringLiteral("unknown command \"%1\"").arg(QString::fromLocal8Bit(args[0]));
}

} // namespace

int runCtl(int argc, char** argv)
{
    QString config;
    bool json = false, replace = false, followOn = false;
    QByteArray format; // of a new image
    std::vector<QByteArray> args;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a == "--config" && i + 1 < argc)
            config = pathFromNative(argv[++i]);
        else if (a.startsWith("--config="))
            config = pathFromNative(a.mid(9));
        else if (a == "--json")
            json = true;
        else if (a == "--replace")
            replace = true;
        else if (a == "--follow")
            followOn = true;
        else if (a == "--format" && i + 1 < argc)
            format = argv[++i];
        else if (a.startsWith("--format="))
            format = a.mid(9);
        else if (a == "--help" || a == "-h")
            return std::fputs(kUsage, stdout), Done;
        else if (a.startsWith("--"))
            return usage(QStringLiteral("unknown option \"%1\"").arg(QString::fromLocal8Bit(a)));
        else
            args.push_back(a);
    }
    if (args.empty())
        return usage(QStringLiteral("no command"));
    if (const QString problem = shapeProblem(args); !problem.isEmpty())
        return usage(problem);
    const QByteArray command = args[0];
    const auto count = args.size();
    const QString settingsPath = config.isEmpty() ? SettingsFile::defaultPath() : config;
    const ControlSettings settings = ControlSettings::read(SettingsFile(settingsPath));
    if (!settings.problem.isEmpty()) {
        printErr(settings.problem);
        return Unreachable;
    }
    if (settings.off) {
        printErr(QStringLiteral("the control API is off ([Control] Listen=off in %1)")
                     .arg(settingsPath));
        return Unreachable;
    }
    const ControlKey key = ControlKey::load(ControlKey::pathFor(settingsPath));
    if (key.key.isEmpty()) {
        printErr(key.problem + QStringLiteral(" (has the server run with this settings file?)"));
        return Unreachable;
    }
    Ctl ctl(settings, key.key, json);

    if (command == "status" && count == 1)
        return status(ctl);
    if (command == "images" && count == 1)
        return images(ctl);
    if (command == "url" && count == 1) {
        ControlSettings shown = settings;
        shown.host = Ctl::connectHost(settings.host);
        printOut("http://" + shown.authority().toUtf8() + "/?key=" + key.key + '\n');
        return Done;
    }
    if (command == "insert" && count == 3) {
        const auto n = driveArg(args[1]);
        return n ? insert(ctl, *n, args[2], replace) : noDrive(args[1]);
    }
    if (command == "eject" && count == 2) {
        const auto n = driveArg(args[1]);
        if (!n)
            return noDrive(args[1]);
        const auto res = ctl.call("POST", "/drives/" + std::to_string(*n) + "/eject");
        return showReply(ctl, res, res ? driveLine(parse(*res).toObject()) : QByteArray());
    }
    if (command == "protect" && count == 3 && (args[2] == "on" || args[2] == "off")) {
        const auto n = driveArg(args[1]);
        if (!n)
            return noDrive(args[1]);
        const auto res = ctl.call("POST", "/drives/" + std::to_string(*n) + "/protect",
                                  QJsonObject{{QStringLiteral("on"), args[2] == "on"}});
        return showReply(ctl, res, res ? driveLine(parse(*res).toObject()) : QByteArray());
    }
    if (command == "ls" && count == 2)
        return listFiles(ctl, args[1]);
    if (command == "new" && count == 2) {
        QJsonObject request{{QStringLiteral("name"), ImageLibrary::textName(args[1])}};
        if (!format.isEmpty())
            request.insert(QStringLiteral("format"), QString::fromUtf8(format));
        const auto res = ctl.call("POST", "/images", request);
        return showReply(ctl, res, {});
    }
    if (command == "rm" && count == 2) {
        const auto res = ctl.call("DELETE", imagePath(args[1]));
        return showReply(ctl, res, {});
    }
    if (command == "get" && (count == 2 || count == 3)) {
        httplib::Result result = ctl.client().Get("/api/v1" + imagePath(args[1]));
        if (!ctl.check(result))
            return ctl.exit_;
        QSaveFile out(pathFromNative(count == 3 ? args[2] : args[1]));
        const std::string& body = result->body;
        if (!out.open(QIODevice::WriteOnly) ||
            out.write(body.data(), qint64(body.size())) != qint64(body.size()) || !out.commit()) {
            printErr(
                QStringLiteral("cannot write \"%1\": %2").arg(out.fileName(), out.errorString()));
            return Refused;
        }
        return Done;
    }
    if (command == "put" && (count == 2 || count == 3)) {
        const QString file = pathFromNative(args[1]);
        return upload(ctl, file, count == 3 ? args[2] : nativePath(QFileInfo(file).fileName()),
                      replace, false);
    }
    if (command == "printer" && count == 1) {
        if (followOn)
            return follow(ctl, "printer");
        const auto res = ctl.call("GET", "/printer");
        return showReply(
            ctl, res,
            res ? parse(*res).toObject().value(QStringLiteral("text")).toString().toLatin1()
                : QByteArray());
    }
    if (command == "log" && count == 1 && followOn)
        return follow(ctl, "log");
    if (command == "port" && count == 2) {
        bool ok = false;
        int n = args[1].toInt(&ok);
        if (args[1] == "tcp")
            n = 100, ok = true;
        else if (args[1] == "none")
            n = 0, ok = true;
        if (!ok)
            return usage(QStringLiteral("no port \"%1\": a number, tcp or none")
                             .arg(QString::fromLocal8Bit(args[1])));
        const auto res = ctl.call("POST", "/port", QJsonObject{{QStringLiteral("port"), n}});
        return showReply(ctl, res,
                         res ? "port: " +
                                   parse(*res)
                                       .toObject()
                                       .value(QStringLiteral("port"))
                                       .toObject()
                                       .value(QStringLiteral("name"))
                                       .toString()
                                       .toUtf8() +
                                   '\n'
                             : QByteArray());
    }
    if (command == "machine" && count == 2 &&
        (args[1] == "1" || args[1] == "2" || args[1] == "3")) {
        const auto res =
            ctl.call("POST", "/machine", QJsonObject{{QStringLiteral("machine"), args[1].toInt()}});
        return showReply(ctl, res, {});
    }
    if (command == "protect")
        return usage(QStringLiteral("protect takes on or off"));
    if (command == "log")
        return usage(QStringLiteral("log needs --follow"));
    return usage(QStringLiteral("machine takes 1, 2 or 3"));
}

} // namespace halvex
