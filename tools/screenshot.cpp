// Renders the updater dialog, as a user sees it after choosing a port, into
// a PNG for the README: vorbyupdate_screenshot [docs/screenshot.png]
// It draws on the offscreen platform, so it needs no display.
#include "vorbyupdate.h"

#include <QApplication>
#include <QComboBox>
#include <QPixmap>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString out =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshot.png");

    vorbyUpdate dialog;
    // The ports of the machine taking the picture are nobody's business: show
    // the adapter most readers will have.
    auto *ports = dialog.findChild<QComboBox *>(QStringLiteral("comboBoxPort"));
    ports->clear();
    ports->addItem(QStringLiteral("ttyUSB0"));
    dialog.show();

    if (!dialog.grab().save(out)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
        return 1;
    }
    return 0;
}
