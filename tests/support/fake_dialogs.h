#pragma once

// The fake of the file dialogs, question box and error dialog, for tests, benchmarks and the
// soak driver. It is installed while it lives.

#include "dialogs.h"

#include <QString>
#include <QStringList>
#include <cstdio>

namespace kyrane::testing {

/// Dialogs that answer from a script and remember what they were asked.
class FakeDialogs : public Dialogs {
public:
    FakeDialogs() { Dialogs::install(this); }
    ~FakeDialogs() override
    {
        if (&Dialogs::instance() == this)
            Dialogs::install(nullptr);
    }
    FakeDialogs(const FakeDialogs&) = delete;
    FakeDialogs& operator=(const FakeDialogs&) = delete;

    QString nextSaveName; // returned by every save dialog until changed ("" = cancelled)
    QString nextOpenName; // returned by every open dialog until changed ("" = cancelled)
    QString nextFolderName; // returned by every folder dialog until changed ("" = cancelled)
    bool nextAnswer = true; // answer to every question box until changed
    QStringList errors; // every error dialog's message
    QStringList questions; // every question box's "caption|text"
    int saveDialogs = 0, openDialogs = 0;
    QString lastDir; // the folder the last file dialog opened in
    QString lastFilter; // the last file dialog's filter
    bool echoErrors = false; // also print each error message on stderr (benchmarks, soak)

    QString saveFileName(
        QWidget*, const QString& dir, const QString& filter, const QString&) override
    {
        ++saveDialogs;
        lastDir = dir;
        lastFilter = filter;
        return nextSaveName;
    }
    QString openFileName(QWidget*, const QString& dir, const QString& filter) override
    {
        ++openDialogs;
        lastDir = dir;
        lastFilter = filter;
        return nextOpenName;
    }
    QString folderName(QWidget*, const QString& dir) override
    {
        lastDir = dir;
        return nextFolderName;
    }
    bool question(QWidget*, const QString& caption, const QString& text) override
    {
        questions << caption + "|" + text;
        return nextAnswer;
    }
    void error(QWidget*, const QString& message) override
    {
        errors << message;
        if (echoErrors)
            std::fprintf(stderr, "error dialog: %s\n", qUtf8Printable(message));
    }
};

} // namespace kyrane::testing
