/*
 * Answers requests for the control page from memory. The constructor walks the Qt resources under
 * :/web, pairs each file's bytes with a content type taken from its extension, and stores them
 * under the URL path; find then does an exact lookup in that map.
 */
#include "control/StaticPages.h"

#include <QDirIterator>
#include <QFile>

namespace halvex {

namespace {

std::string contentTypeOf(const QString& name)
{
    static const std::map<QString, std::string> types{
        {QStringLiteral("html"), "text/html; charset=utf-8"},
        {QStringLiteral("css"), "text/css; charset=utf-8"},
        {QStringLiteral("js"), "text/javascript; charset=utf-8"},
        {QStringLiteral("png"), "image/png"},
        {QStringLiteral("svg"), "image/svg+xml"},
        {QStringLiteral("ico"), "image/x-icon"}};
    // The text after the last dot decides, in lower case: "app.min.JS" is looked up as "js".
    const auto it = types.find(name.section(QLatin1Char('.'), -1).toLower());
    return it == types.end() ? "application/octet-stream" : it->second;
}

} // namespace

StaticPages::StaticPages()
{
    // Subdirectories are not entered, so a key is a slash and a bare file name.
    QDirIterator it(QStringLiteral(":/web"), QDir::Files);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            files_["/" + it.fileName().toStdString()] = {contentTypeOf(it.fileName()),
                                                         file.readAll().toStdString()};
    }
    // "/" gets its own copy of the entry; without an index.html it stays unknown.
    if (auto index = files_.find("/index.html"); index != files_.end())
        files_["/"] = index->second;
}

std::optional<HttpReply> StaticPages::find(const std::string& path) const
{
    const auto it = files_.find(path);
    if (it == files_.end())
        return std::nullopt;
    HttpReply reply;
    reply.contentType = it->second.type;
    reply.body = it->second.bytes;
    return reply;
}

} // namespace halvex
