#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

// PDF files as poppler-utils read them.
namespace halvex::test {

// pdfinfo's field name ("Pages", "Page size"); "not a PDF: ..." when pdfinfo refuses it.
inline QByteArray pdfInfo(const QString& file, const QByteArray& name)
{
    QProcess info;
    info.start(QStringLiteral("pdfinfo"), {file});
    if (!info.waitForFinished(30000) || info.exitCode() != 0)
        return "not a PDF: " + info.readAllStandardError();
    for (const QByteArray& line : info.readAllStandardOutput().split('\n'))
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed();
    return "(no " + name + ")";
}

// "pages=N" and the document's text with runs of white space made one space.
inline QByteArray pdfSummary(const QString& file)
{
    const QByteArray pages = pdfInfo(file, "Pages");
    if (pages.startsWith("not a PDF"))
        return pages;
    QProcess text;
    text.start(QStringLiteral("pdftotext"), {file, QStringLiteral("-")});
    text.waitForFinished(30000);
    return "pages=" + pages + " " + text.readAllStandardOutput().simplified();
}

} // namespace halvex::test
