// The program: the main window and the hidden visualisation window, until the main window closes
// or a disconnection ends it.

#include "Unit_main.h"
#include "unit_Visu.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char** argv)
{
    Q_INIT_RESOURCE(resources);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kyrane"));
    QApplication::setApplicationVersion(QStringLiteral("3.0"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kyrane.svg")));

    kyrane::TForm_Visu formVisu; // shown by "Display curve"
    kyrane::TForm_Base formBase(&formVisu);
    // Queued: the handler that asks (the disconnection) returns before the loop ends.
    QObject::connect(&formBase, &kyrane::TForm_Base::terminateRequested, &app,
        &QCoreApplication::quit, Qt::QueuedConnection);
    formBase.show();
    return QApplication::exec();
}
