/*
 * Runs the kyrane-plot beside this program as a child process sharing its output streams, and
 * returns its exit status.
 */
#include "trend_plot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

namespace kyrane {

int drawTrendPictures(const cli::Program& program, const QStringList& arguments)
{
    QProcess plot;
    plot.setProcessChannelMode(QProcess::ForwardedChannels);
    const QString path =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kyrane-plot"));
    plot.start(path, QStringList { QStringLiteral("--trend") } + arguments);
    // -1 waits without Qt's default 30-second limit. After a crash the exit code means nothing, so
    // that counts as a failure.
    if (!plot.waitForStarted(-1) || !plot.waitForFinished(-1) ||
        plot.exitStatus() != QProcess::NormalExit)
        return program.failed(QFile::encodeName(path).toStdString() + ": " +
            plot.errorString().toLocal8Bit().toStdString());
    return plot.exitCode();
}

} // namespace kyrane
