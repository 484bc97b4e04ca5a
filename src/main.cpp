#include "vorbyupdate.h"

#include <QApplication>
#include <QStringList>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    vorbyUpdate dialog;
    // Ports the system does not enumerate, such as the pseudo-terminal of the
    // device simulator, can be named after the program: vorbyupdate /dev/pts/3
    dialog.addPortNames(app.arguments().mid(1));
    dialog.show();
    return app.exec();
}
