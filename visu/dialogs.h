#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace kyrane {

/// The file dialogs, question box and error dialog of both windows, behind one seam that tests
/// replace. File dialogs open in the data folder.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    /// The chosen path, or empty when cancelled.
    virtual QString saveFileName(
        QWidget* parent, const QString& dir, const QString& filter, const QString& defaultSuffix);
    virtual QString openFileName(QWidget* parent, const QString& dir, const QString& filter);
    /// Several files to open; empty when cancelled.
    virtual QStringList openFileNames(QWidget* parent, const QString& dir, const QString& filter);
    /// A folder; empty when cancelled.
    virtual QString folderName(QWidget* parent, const QString& dir);
    /// True when the operator answers Yes; No is the default button.
    virtual bool question(QWidget* parent, const QString& caption, const QString& text);
    /// The application's error dialog.
    virtual void error(QWidget* parent, const QString& message);

    /// The dialogs in use (the real ones unless a test installed others).
    static Dialogs& instance();
    /// Installs `dialogs` (not owned); nullptr restores the real ones.
    static void install(Dialogs* dialogs);
};

/// The user's data folder (DataFolder::ofUser()), with its trailing separator.
QString dataFolder();
/// The stations file `path`, or the data folder's when `path` is empty.
QString stationsFileOr(const QString& path);

} // namespace kyrane
