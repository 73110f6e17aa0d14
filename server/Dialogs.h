#pragma once

#include <QString>
#include <QStringList>

namespace halvex {

// Every box and dialog that the program opens for the operator. The window program shows
// real ones, the headless service writes the texts to standard error, and tests record
// them.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // An information box that waits for OK.
    virtual void message(const QString& text) = 0;
    // A warning box that waits for OK.
    virtual void warning(const QString& text) = 0;
    // The standard error report: a box that does not wait, opened once the current event
    // has returned.
    virtual void error(const QString& text) = 0;
    // An open-file dialog that accepts names of files that do not exist yet; filters are
    // "Description (*.ext)" entries, the first one selected. Empty when cancelled.
    virtual QString chooseFile(const QString& title, const QStringList& filters) = 0;
};

// No one is there to answer: every text goes to standard error as "halvex: <text>", and
// no file is ever chosen.
class StderrDialogs final : public Dialogs {
public:
    void message(const QString& text) override { print(text); }
    void warning(const QString& text) override { print(text); }
    void error(const QString& text) override { print(text); }
    QString chooseFile(const QString&, const QStringList&) override { return {}; }

    static void print(const QString& text);
};

} // namespace halvex
