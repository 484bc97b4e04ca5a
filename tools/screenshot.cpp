// Renders the updater dialog, as a user sees it after choosing a port, into
// a PNG for the README: vorbyupdate_screenshot [docs/screenshot.png]
// With --station, the station window with 64 simulated boards (Linux), or
// as many as --boards N says:
//   xvfb-run -a -s '-screen 0 1366x768x24' vorbyupdate_screenshot --station docs/station.png
//   xvfb-run -a -s '-screen 0 1366x768x24' vorbyupdate_screenshot --station --boards 4
//       docs/station-4.png
// Without a display it draws on the offscreen platform.
#include "vorbyupdate.h"

#ifdef VORBY_STATION_SHOT
#include "stationshot.h"
#endif

#include <QApplication>
#include <QComboBox>
#include <QPixmap>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    const bool station = arguments.removeAll(QStringLiteral("--station")) > 0;
    [[maybe_unused]] int boards = 0; // the station shot's own number (Linux only)
    const qsizetype boardsAt = arguments.indexOf(QStringLiteral("--boards"));
    if (boardsAt >= 0 && boardsAt + 1 < arguments.size()) {
        boards = arguments.at(boardsAt + 1).toInt();
        arguments.remove(boardsAt, 2);
    }
    const QString out = !arguments.isEmpty() ? arguments.constFirst()
                        : station            ? QStringLiteral("docs/station.png")
                                             : QStringLiteral("docs/screenshot.png");
    if (station) {
#ifdef VORBY_STATION_SHOT
        return shootStation(out, boards);
#else
        std::fprintf(stderr, "--station needs the simulated boards, which only Linux has\n");
        return 1;
#endif
    }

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
