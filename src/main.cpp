#include "vorbyupdate.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    vorbyUpdate dialog;
    dialog.show();
    return app.exec();
}
