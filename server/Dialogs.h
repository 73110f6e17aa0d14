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
    // "Description (*.ext)" entries, the first one selected; it opens in folder (empty: where
    // the last one was). Empty when cancelled.
    virtual QString chooseFile(const QString& title, const QStringList& filters,
                               const QString& folder = QString()) = 0;
    // One of items, or empty when cancelled.
    virtual QString chooseItem(const QString& title, const QString& label,
                               const QStringList& items) = 0;
    // A line of text, offered with text; empty when cancelled (or when no one can answer).
    virtual QString askText(const QString& title, const QString& label, const QString& text)
    {
        Q_UNUSED(title)
        Q_UNUSED(label)
        Q_UNUSED(text)
        return {};
    }
};

// No one is there to answer: every text goes to standard error as "halvex: <text>", and
// no file is ever chosen.
class StderrDialogs final : public Dialogs {
public:
    void message(const QString& text) override { print(text); }
    void warning(const QString& text) override { print(text); }
    void error(const QString& text) override { print(text); }
    QString chooseFile(const QString&, const QStringList&, const QString&) override { return {}; }
    QString chooseItem(const QString&, const QString&, const QStringList&) override { return {}; }

    static void print(const QString& text);
};

// Passes every box on to the front end's dialogs, except while an action runs that wants
// the texts for itself (a request of the control API): those are gathered instead, so
// that no box waits for an operator who is not there.
class CapturingDialogs final : public Dialogs {
public:
    explicit CapturingDialogs(Dialogs& inner) : inner_(inner) {}
    void message(const QString& text) override
    {
        if (!capture(text))
            inner_.message(text);
    }
    void warning(const QString& text) override
    {
        if (!capture(text))
            inner_.warning(text);
    }
    void error(const QString& text) override
    {
        if (!capture(text))
            inner_.error(text);
    }
    QString chooseFile(const QString& title, const QStringList& filters,
                       const QString& folder) override
    {
        return captured_ ? QString() : inner_.chooseFile(title, filters, folder);
    }
    QString chooseItem(const QString& title, const QString& label,
                       const QStringList& items) override
    {
        return captured_ ? QString() : inner_.chooseItem(title, label, items);
    }
    QString askText(const QString& title, const QString& label, const QString& text) override
    {
        return captured_ ? QString() : inner_.askText(title, label, text);
    }
    // Runs action with the texts gathered into texts.
    template <class Action> void gather(QStringList& texts, Action&& action)
    {
        QStringList* before = captured_;
        captured_ = &texts;
        action();
        captured_ = before;
    }

private:
    bool capture(const QString& text)
    {
        if (!captured_)
            return false;
        *captured_ << text;
        return true;
    }
    Dialogs& inner_;
    QStringList* captured_ = nullptr;
};

} // namespace halvex
