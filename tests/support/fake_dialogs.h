#pragma once

// The one fake of the file dialogs, question box and error dialog, for tests, benchmarks and
// the soak driver.

#include "dialogs.h"

#include <QString>
#include <QStringList>
#include <cstdio>

namespace kyrane::testing {

/// Dialogs that answer from a script and remember what they were asked.
class FakeDialogs : public Dialogs {
public:
    QString nextSaveName; // returned by the next save dialog ("" = cancelled)
    QString nextOpenName; // returned by the next open dialog ("" = cancelled)
    bool nextAnswer = true; // answer to the next question box
    QStringList errors; // every error dialog's message
    QStringList questions; // every question box's "caption|text"
    int saveDialogs = 0, openDialogs = 0;
    QString lastDir; // the folder the last file dialog opened in

    QString saveFileName(QWidget*, const QString& dir, const QString&, const QString&) override
    {
        ++saveDialogs;
        lastDir = dir;
        return nextSaveName;
    }
    QString openFileName(QWidget*, const QString& dir, const QString&) override
    {
        ++openDialogs;
        lastDir = dir;
        return nextOpenName;
    }
    bool question(QWidget*, const QString& caption, const QString& text) override
    {
        questions << caption + "|" + text;
        return nextAnswer;
    }
    bool echoErrors = false; // also print each error message on stderr (benchmarks, soak)
    void error(QWidget*, const QString& message) override
    {
        errors << message;
        if (echoErrors)
            std::fprintf(stderr, "error dialog: %s\n", qUtf8Printable(message));
    }
};

} // namespace kyrane::testing
