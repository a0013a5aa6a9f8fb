#include "dialogs.h"

#include "datafolder.h"

#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>

namespace kyrane {

namespace {
Dialogs* installed = nullptr; // not owned; nullptr means the real dialogs
}

QString Dialogs::saveFileName(
    QWidget* parent, const QString& dir, const QString& filter, const QString& defaultSuffix)
{
    // The object form rather than the static getter: only it appends the default suffix before
    // the overwrite question is asked about the final name.
    QFileDialog dialog(parent, QString(), dir, filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(defaultSuffix);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles().value(0);
}

QString Dialogs::openFileName(QWidget* parent, const QString& dir, const QString& filter)
{
    return QFileDialog::getOpenFileName(parent, QString(), dir, filter);
}

QStringList Dialogs::openFileNames(QWidget* parent, const QString& dir, const QString& filter)
{
    return QFileDialog::getOpenFileNames(parent, QString(), dir, filter);
}

QString Dialogs::folderName(QWidget* parent, const QString& dir)
{
    return QFileDialog::getExistingDirectory(parent, QString(), dir);
}

bool Dialogs::question(QWidget* parent, const QString& caption, const QString& text)
{
    // "No" is the default: Enter alone never confirms something that cannot be undone.
    return QMessageBox::question(parent, caption, text, QMessageBox::Yes | QMessageBox::No,
               QMessageBox::No) == QMessageBox::Yes;
}

void Dialogs::error(QWidget* parent, const QString& message)
{
    QMessageBox::critical(parent, QGuiApplication::applicationDisplayName(), message);
}

Dialogs& Dialogs::instance()
{
    static Dialogs real;
    return installed ? *installed : real;
}

void Dialogs::install(Dialogs* dialogs)
{
    installed = dialogs;
}

QString dataFolder()
{
    return QFile::decodeName(DataFolder::ofUser().path().c_str()) + QLatin1Char('/');
}

QString stationsFileOr(const QString& path)
{
    return path.isEmpty() ? QFile::decodeName(DataFolder::ofUser().stationsFile().c_str()) : path;
}

} // namespace kyrane
