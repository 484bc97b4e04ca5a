// The dialog as the user first meets it: its form, status line, lamps, the
// ways to close it, and the status label that elides long lines.
#include "devicesim.h"
#include "elidedlabel.h"
#include "eventwait.h"
#include "plaintooltip.h"
#include "portdescription.h"
#include "showntooltip.h"
#include "vorbyupdate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMetaMethod>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolTip>
#include <QtTest>

#include <memory>

namespace {

const QString kNoFile = QStringLiteral("file not available");

// The ways a user ends the program.
enum Way
{
    EndButton,
    EscapeKey,
    CloseButton
};

QImage lampPicture(Qt::GlobalColor color)
{
    QPixmap picture(15, 15);
    picture.fill(color);
    return picture.toImage().convertToFormat(QImage::Format_ARGB32);
}

bool shows(QLabel *lamp, Qt::GlobalColor color)
{
    return lamp->pixmap().toImage().convertToFormat(QImage::Format_ARGB32) == lampPicture(color);
}

// Answers the next file picker the dialog opens with path. The picker fills
// its folder listing in the background, and selectFile() leaves the name
// field alone while that field has the focus, so the name is typed in too
// and the picker is finished only once it reports the path as its choice.
void pickFileWhenAsked(const QString &path)
{
    auto *poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, path] {
        auto *picker = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!picker)
            return;
        picker->selectFile(path);
        if (auto *name = picker->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            name->setText(path);
        if (picker->selectedFiles() != QStringList(path))
            return;
        poll->stop();
        poll->deleteLater();
        static_cast<QDialog *>(picker)->done(QDialog::Accepted); // protected in QFileDialog
    });
    poll->start();
}

// What hovering over widget shows: the tooltip's text, or "" when it
// offers none.
QString hoverTip(QWidget *widget)
{
    const QPoint at = widget->rect().center();
    QHelpEvent help(QEvent::ToolTip, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &help);
    return help.isAccepted() ? shownToolTip(QToolTip::text()) : QString();
}

// What label paints, and what a plain QLabel beside it (same parent, size,
// font and alignment) paints when it shows text.
QImage painted(QLabel *label)
{
    return label->grab().toImage();
}

QImage paintedAsPlain(QLabel *label, const QString &text)
{
    QLabel plain(label->parentWidget());
    plain.setFont(label->font());
    plain.setAlignment(label->alignment());
    plain.setGeometry(label->geometry());
    plain.setText(text);
    return painted(&plain);
}

} // namespace

// Sends its text on to a label through a connection to QLabel::setText.
class TextSource : public QObject
{
    Q_OBJECT

signals:
    void text(const QString &text);
};

class tst_Shell : public QObject
{
    Q_OBJECT

private slots:
    void afterConstruction_data();
    void afterConstruction();
    void lampsStartRed_data();
    void lampsStartRed();
    void portsListedInSystemOrder();
    void statusLineFollowsPort();
    void geometry_data();
    void geometry();
    void fixedMessagesFit_data();
    void fixedMessagesFit();
    void portListRefreshed();
    void ending_data();
    void ending();
    void flashShowsGreenThenRed();
    void languageChangeReappliesTexts();
    void longStatusLineElided();
    void elidedWhateverTheRoute_data();
    void elidedWhateverTheRoute();
    void statusToolTip_data();
    void statusToolTip();
    void plainToolTipShown_data();
    void plainToolTipShown();
    void portSelectorShowsWholeNames_data();
    void portSelectorShowsWholeNames();
    void slotTable();
};

void tst_Shell::afterConstruction_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("progress 0") << "progressBarDownload" << QByteArray("value") << QVariant(0);
    QTest::newRow("progress range ends at 100")
        << "progressBarDownload" << QByteArray("maximum") << QVariant(100);
    QTest::newRow("Download disabled")
        << "pushButtonDownload" << QByteArray("enabled") << QVariant(false);
    QTest::newRow("File enabled") << "pushButtonOK" << QByteArray("enabled") << QVariant(true);
    QTest::newRow("End enabled") << "pushButtonCancel" << QByteArray("enabled") << QVariant(true);
    QTest::newRow("File text") << "pushButtonOK" << QByteArray("text") << QVariant("File");
    QTest::newRow("End text") << "pushButtonCancel" << QByteArray("text") << QVariant("End");
    QTest::newRow("Download text")
        << "pushButtonDownload" << QByteArray("text") << QVariant("Download");
    QTest::newRow("caption") << "label" << QByteArray("text") << QVariant("V.Link @");
    QTest::newRow("window title") << "vorbyUpdate" << QByteArray("windowTitle")
                                  << QVariant("vorbyUpdate");
}

void tst_Shell::afterConstruction()
{
    QFETCH(QString, object);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, expected);

    vorbyUpdate dialog;
    QCOMPARE(dialog.objectName(), QStringLiteral("vorbyUpdate"));
    QCOMPARE(dialog.currentState(), 0);
    QObject *target = object == dialog.objectName() ? &dialog : dialog.findChild<QObject *>(object);
    QVERIFY(target);
    QCOMPARE(target->property(property.constData()), expected);
}

void tst_Shell::lampsStartRed_data()
{
    QTest::addColumn<QString>("lamp");
    QTest::newRow("transmit") << "label_tx";
    QTest::newRow("receive") << "label_rx";
}

void tst_Shell::lampsStartRed()
{
    QFETCH(QString, lamp);
    vorbyUpdate dialog;
    auto *label = dialog.findChild<QLabel *>(lamp);
    QVERIFY(label);
    QVERIFY(shows(label, Qt::red));
    QCOMPARE(label->margin(), 1);
}

// Whatever the machine has (perhaps nothing at all), the selector offers it
// in the system's order, the first current, and the status line names it.
void tst_Shell::portsListedInSystemOrder()
{
    QStringList system;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        system << info.portName();

    vorbyUpdate dialog;
    auto *combo = dialog.findChild<QComboBox *>("comboBoxPort");
    auto *status = dialog.findChild<QLabel *>("labelStatusBar");
    QVERIFY(combo && status);
    QStringList offered;
    for (int i = 0; i < combo->count(); ++i)
        offered << combo->itemText(i);
    QCOMPARE(offered, system);
    QCOMPARE(combo->currentIndex(), system.isEmpty() ? -1 : 0);
    QCOMPARE(status->text(), system.value(0) + QStringLiteral("  ") + kNoFile);
}

void tst_Shell::statusLineFollowsPort()
{
    vorbyUpdate dialog;
    auto *combo = dialog.findChild<QComboBox *>("comboBoxPort");
    auto *status = dialog.findChild<QLabel *>("labelStatusBar");
    QVERIFY(combo && status);

    // No port at all: the line starts with the two spaces.
    combo->clear();
    QCOMPARE(status->text(), QStringLiteral("  file not available"));

    // The first item becomes current and the line names it.
    combo->addItems({QStringLiteral("ttyUSB0"), QStringLiteral("ttyACM1")});
    QCOMPARE(combo->currentIndex(), 0);
    QCOMPARE(status->text(), QStringLiteral("ttyUSB0  file not available"));

    combo->setCurrentIndex(1);
    QCOMPARE(status->text(), QStringLiteral("ttyACM1  file not available"));

    // Another message in the line is replaced when the port changes.
    status->setText(QStringLiteral("finding device..."));
    combo->setCurrentIndex(0);
    QCOMPARE(status->text(), QStringLiteral("ttyUSB0  file not available"));
}

void tst_Shell::geometry_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QRect>("rect");

    QTest::newRow("progressBarDownload") << "progressBarDownload" << QRect(30, 70, 251, 23);
    // As wide as the window allows: long port paths need the room.
    QTest::newRow("labelStatusBar") << "labelStatusBar" << QRect(10, 150, 276, 16);
    QTest::newRow("pushButtonOK") << "pushButtonOK" << QRect(20, 110, 81, 31);
    QTest::newRow("pushButtonCancel") << "pushButtonCancel" << QRect(200, 110, 81, 31);
    QTest::newRow("pushButtonDownload") << "pushButtonDownload" << QRect(110, 110, 81, 31);
    QTest::newRow("comboBoxPort") << "comboBoxPort" << QRect(150, 20, 101, 22);
    QTest::newRow("label") << "label" << QRect(30, 30, 54, 12);
    QTest::newRow("label_tx") << "label_tx" << QRect(90, 30, 21, 16);
    QTest::newRow("label_rx") << "label_rx" << QRect(120, 30, 21, 16);
}

void tst_Shell::geometry()
{
    QFETCH(QString, object);
    QFETCH(QRect, rect);

    vorbyUpdate dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.size(), QSize(296, 170));
    auto *widget = dialog.findChild<QWidget *>(object);
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), rect);

    // No layout: resizing the window moves and stretches nothing.
    dialog.resize(500, 400);
    QCOMPARE(widget->geometry(), rect);
    dialog.resize(200, 100);
    QCOMPARE(widget->geometry(), rect);
}

void tst_Shell::ending_data()
{
    QTest::addColumn<int>("way");
    QTest::addColumn<int>("result");

    QTest::newRow("End") << int(EndButton) << int(QDialog::Accepted);
    QTest::newRow("Escape") << int(EscapeKey) << int(QDialog::Rejected);
    QTest::newRow("close button") << int(CloseButton) << int(QDialog::Rejected);
}

// As in main: the dialog is the only window, and the event loop ends with 0
// once it is gone, whatever the dialog's own result.
void tst_Shell::ending()
{
    QFETCH(int, way);
    QFETCH(int, result);

    vorbyUpdate dialog;
    dialog.setResult(-1);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    QTimer trigger;
    trigger.setSingleShot(true);
    connect(&trigger, &QTimer::timeout, &dialog, [&] {
        switch (way) {
        case EndButton:
            QTest::mouseClick(dialog.findChild<QPushButton *>("pushButtonCancel"), Qt::LeftButton);
            break;
        case EscapeKey:
            QTest::keyClick(dialog.focusWidget() ? dialog.focusWidget() : &dialog, Qt::Key_Escape);
            break;
        case CloseButton:
            // What the window frame's close button asks for.
            dialog.close();
            break;
        }
    });
    trigger.start(0);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    watchdog.start(kEventWaitMs);

    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), result);
}

// Drives real traffic through a pseudo-terminal: the probe sent after "File"
// lights the transmit lamp, the device's answer the receive lamp, and both go
// back to red once the line is quiet.
void tst_Shell::flashShowsGreenThenRed()
{
    DeviceSim device; // scripted: it says only what the test sends
    device.setAutoReply(false);
    QVERIFY(device.openPty());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("image.vyf"));
    QFile image(path);
    QVERIFY(image.open(QIODevice::WriteOnly));
    image.write(QByteArray(64, '\x5A'));
    image.close();

    vorbyUpdate dialog;
    auto *combo = dialog.findChild<QComboBox *>("comboBoxPort");
    auto *tx = dialog.findChild<QLabel *>("label_tx");
    auto *rx = dialog.findChild<QLabel *>("label_rx");
    QVERIFY(combo && tx && rx);
    combo->addItem(device.slavePath());
    combo->setCurrentIndex(combo->count() - 1);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    pickFileWhenAsked(path);
    QTest::mouseClick(dialog.findChild<QPushButton *>("pushButtonOK"), Qt::LeftButton);
    // The probe has just been written: nothing has run since to put red back.
    QVERIFY(shows(tx, Qt::green));
    QVERIFY(shows(rx, Qt::red));
    QTRY_VERIFY_WITH_TIMEOUT(shows(tx, Qt::red), kEventWaitMs);

    // The device answers the probe; the dialog asks for the version at once.
    device.sendRaw(QByteArray::fromHex("7e5e5080000000000000"));
    QVERIFY(QTest::qWaitFor([&] { return shows(rx, Qt::green); }, kEventWaitMs));
    QCOMPARE(dialog.currentState(), 1);
    // The version query is not repeated, so the line goes quiet.
    QTRY_VERIFY_WITH_TIMEOUT(shows(tx, Qt::red) && shows(rx, Qt::red), kEventWaitMs);
}

void tst_Shell::languageChangeReappliesTexts()
{
    vorbyUpdate dialog;
    const char *names[] = {"pushButtonOK", "pushButtonCancel", "pushButtonDownload", "label"};
    QStringList before;
    for (const char *name : names) {
        auto *widget = dialog.findChild<QWidget *>(name);
        QVERIFY(widget);
        before << widget->property("text").toString();
        widget->setProperty("text", QStringLiteral("changed"));
    }
    dialog.setWindowTitle(QStringLiteral("changed"));
    const QString status = dialog.findChild<QLabel *>("labelStatusBar")->text();

    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(&dialog, &change);

    // The status line and the lamps keep what they showed.
    QCOMPARE(dialog.findChild<QLabel *>("labelStatusBar")->text(), status);
    QVERIFY(shows(dialog.findChild<QLabel *>("label_tx"), Qt::red));
    QVERIFY(shows(dialog.findChild<QLabel *>("label_rx"), Qt::red));

    QCOMPARE(before, QStringList({"File", "End", "Download", "V.Link @"}));
    for (int i = 0; i < int(std::size(names)); ++i)
        QCOMPARE(dialog.findChild<QWidget *>(names[i])->property("text").toString(), before.at(i));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("vorbyUpdate"));
}

// The tool's own messages are read whole on the default font: only paths
// and system reasons may need eliding.
void tst_Shell::fixedMessagesFit_data()
{
    QTest::addColumn<QString>("message");
    for (const char *message :
         {"device found, please click Download button", "Please wait, in progressing...",
          "device time out, re-start this program", "Device canncelled, please retry",
          "the file changed during the download", "cannot open file: not a regular file",
          "Get device version failed", "device asked for a bad offset"})
        QTest::newRow(message) << QString::fromLatin1(message);
}

void tst_Shell::fixedMessagesFit()
{
    QFETCH(QString, message);
    vorbyUpdate dialog;
    auto *status = dialog.findChild<ElidedLabel *>("labelStatusBar");
    QVERIFY(status);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    status->setText(message);
    QVERIFY2(!status->isElided(),
             qPrintable(QStringLiteral("%1 px wide, room for %2")
                            .arg(status->fontMetrics().horizontalAdvance(message))
                            .arg(status->contentsRect().width())));
    QCOMPARE(hoverTip(status), QString());
}

// Dropping the port list down reads the system's ports afresh: a port that
// has gone leaves the list, ports named on the command line and the current
// choice stay, and each system port tells what it is in its tooltip.
void tst_Shell::portListRefreshed()
{
    vorbyUpdate dialog;
    dialog.addPortNames({QStringLiteral("/dev/vorby-named")});
    auto *combo = dialog.findChild<QComboBox *>("comboBoxPort");
    QVERIFY(combo);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    combo->addItem(QStringLiteral("ttyVorbyGone")); // listed once, unplugged since
    combo->addItem(QStringLiteral("ttyVorbyChosen"));
    combo->setCurrentIndex(combo->count() - 1);
    const QString statusBefore = dialog.findChild<QLabel *>("labelStatusBar")->text();

    combo->showPopup();
    combo->hidePopup();

    QStringList expected;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        expected << info.portName();
    expected << QStringLiteral("/dev/vorby-named") << QStringLiteral("ttyVorbyChosen");
    QStringList shown;
    for (int i = 0; i < combo->count(); ++i)
        shown << combo->itemText(i);
    QCOMPARE(shown, expected);
    QCOMPARE(combo->currentText(), QStringLiteral("ttyVorbyChosen"));
    QCOMPARE(dialog.findChild<QLabel *>("labelStatusBar")->text(), statusBefore);
    const QList<QSerialPortInfo> system = QSerialPortInfo::availablePorts();
    for (int i = 0; i < system.size(); ++i)
        QCOMPARE(shownToolTip(combo->itemData(i, Qt::ToolTipRole).toString()),
                 portDescription(system.at(i)));
}

// A status line wider than the label is painted elided but read whole; the
// whole line is then the tooltip, and a line that fits has none.
void tst_Shell::longStatusLineElided()
{
    vorbyUpdate dialog;
    auto *combo = dialog.findChild<QComboBox *>("comboBoxPort");
    auto *status = dialog.findChild<QLabel *>("labelStatusBar");
    QVERIFY(combo && status);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    const QString longPort =
        QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    combo->clear();
    combo->addItems({longPort, QStringLiteral("ttyUSB0")});
    const QString longLine = longPort + QStringLiteral("  file not available");
    QVERIFY(status->fontMetrics().horizontalAdvance(longLine) > status->contentsRect().width());
    QCOMPARE(status->text(), longLine);
    QCOMPARE(hoverTip(status), longLine);
    // Painted as a plain label showing the middle-elided line: the start of
    // the path and the end of the line, not the line cut off at the edge.
    const QString elided =
        status->fontMetrics().elidedText(longLine, Qt::ElideMiddle, status->contentsRect().width());
    QVERIFY(elided.contains(QChar(0x2026)) && elided.endsWith(QLatin1String("not available")));
    QCOMPARE(painted(status), paintedAsPlain(status, elided));
    QVERIFY(painted(status) != paintedAsPlain(status, longLine));

    combo->setCurrentIndex(1);
    QCOMPARE(status->text(), QStringLiteral("ttyUSB0  file not available"));
    QCOMPARE(hoverTip(status), QString());
    QCOMPARE(painted(status), paintedAsPlain(status, status->text()));
}

// QLabel::setText is not virtual: a caller holding a QLabel pointer or
// connected to QLabel::setText must get the elision and the tooltip too.
void tst_Shell::elidedWhateverTheRoute_data()
{
    QTest::addColumn<bool>("connected");
    QTest::newRow("through a QLabel pointer") << false;
    QTest::newRow("through a connection to QLabel::setText") << true;
}

void tst_Shell::elidedWhateverTheRoute()
{
    QFETCH(bool, connected);
    QWidget window;
    window.resize(300, 40);
    auto *label = new ElidedLabel(&window);
    label->setGeometry(10, 10, 120, 16);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QLabel *plain = label;
    TextSource source;
    QObject::connect(&source, &TextSource::text, plain, &QLabel::setText);
    const auto show = [&](const QString &text) {
        if (connected)
            emit source.text(text);
        else
            plain->setText(text);
    };

    const QString longLine =
        QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0  ready");
    show(longLine);
    QCOMPARE(label->text(), longLine);
    QVERIFY(label->isElided());
    QCOMPARE(hoverTip(label), longLine);
    const QString elided =
        label->fontMetrics().elidedText(longLine, Qt::ElideMiddle, label->contentsRect().width());
    QCOMPARE(painted(label), paintedAsPlain(label, elided));

    // The note stays under whatever text comes next.
    label->setNote(ElidedLabel::Note::line, QStringLiteral("adapter note"));
    show(QStringLiteral("short"));
    QVERIFY(!label->isElided());
    QCOMPARE(hoverTip(label), QStringLiteral("adapter note"));
    QCOMPARE(painted(label), paintedAsPlain(label, QStringLiteral("short")));
    show(longLine);
    QCOMPARE(hoverTip(label), longLine + QStringLiteral("\nadapter note"));
}

// The status line's tooltip: the whole text when it is elided, then the
// device's version, then a remark about the line, each only when there is one.
void tst_Shell::statusToolTip_data()
{
    QTest::addColumn<QString>("text"); // the status line
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("tip"); // <text> stands for the status text: elided

    const QString shortText = QStringLiteral("finding device...");
    const QString longText = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_"
                                            "A50285BI-if00-port0  finding device...");
    const QString version = QStringLiteral("device version 00000100");
    const QString slow = QStringLiteral("the adapter holds replies for 16 ms");
    QTest::newRow("short, nothing") << shortText << QString() << QString() << QStringList();
    QTest::newRow("long") << longText << QString() << QString() << QStringList{"<text>"};
    QTest::newRow("short, version") << shortText << version << QString() << QStringList{version};
    QTest::newRow("long, version and line")
        << longText << version << slow << QStringList{"<text>", version, slow};
    QTest::newRow("short, line") << shortText << QString() << slow << QStringList{slow};
    // A port is named as it is spelled, never taken for markup.
    QTest::newRow("long, port named in markup")
        << QStringLiteral("/dev/serial/by-id/usb-<b>FTDI</b>_FT232R_USB_UART_A50285BI-if00-port0"
                          "  finding device...")
        << QString() << QString() << QStringList{"<text>"};
}

void tst_Shell::statusToolTip()
{
    QFETCH(QString, text);
    QFETCH(QString, device);
    QFETCH(QString, line);
    QFETCH(QStringList, tip);

    vorbyUpdate dialog;
    auto *status = dialog.findChild<ElidedLabel *>("labelStatusBar");
    QVERIFY(status);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The notes come in the order the engine may give them, the text last.
    status->setNote(ElidedLabel::Note::line, line);
    status->setNote(ElidedLabel::Note::device, device);
    status->setText(text);
    QCOMPARE(status->isElided(), tip.contains(QStringLiteral("<text>")));
    tip.replaceInStrings(QStringLiteral("<text>"), text);
    QCOMPARE(hoverTip(status), tip.join(QLatin1Char('\n')));
}

// A name or a message in a tooltip is shown as it is spelled, whatever it
// holds: markup, entities, line breaks, runs of spaces; a long line is not
// wrapped, as a plain tooltip's is not, and no text is no tooltip.
void tst_Shell::plainToolTipShown_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("misread"); // Qt would not show the text itself as it is
    QTest::newRow("file named in markup")
        << QStringLiteral("/tmp/no-such-<b>fw</b>.vyf: no such file") << true;
    QTest::newRow("entity and ampersand") << QStringLiteral("<i>a</i> &lt; b & \"c\" 'd'") << true;
    QTest::newRow("lines") << QStringLiteral("<p>first\nsecond\n\nfourth") << true;
    QTest::newRow("spaces") << QStringLiteral("<u>a</u>  two   three") << true;
    QTest::newRow("plain") << QStringLiteral("ttyUSB0\nFT232R USB UART, FTDI") << false;
    QTest::newRow("long line") << (QStringLiteral("<b>") + QStringLiteral("word ").repeated(60))
                               << true; // No text, no tooltip: not an empty box.
    QTest::newRow("empty") << QString() << false;
}

void tst_Shell::plainToolTipShown()
{
    QFETCH(QString, text);
    QFETCH(bool, misread);
    QCOMPARE(shownToolTip(text) != text, misread);
    QWidget widget;
    widget.resize(200, 50);
    widget.setToolTip(plainToolTip(text));
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    QCOMPARE(hoverTip(&widget), text);
    QCOMPARE(QToolTip::isVisible(), !text.isEmpty());
    if (text.isEmpty())
        return;
    QLabel *tip = nullptr;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top->objectName() == QStringLiteral("qtooltip_label") && top->isVisible())
            tip = qobject_cast<QLabel *>(top);
    }
    QVERIFY(tip);
    int widest = 0;
    for (const QString &line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, tip->fontMetrics().horizontalAdvance(line));
    QVERIFY2(tip->contentsRect().width() >= widest,
             qPrintable(QStringLiteral("%1 < %2").arg(tip->contentsRect().width()).arg(widest)));
    QToolTip::hideText();
}

// The selector keeps the form's width, but its list drops down as wide as
// the longest name, and its tooltip has the whole name of the port chosen,
// as it is spelled, and what the system says it is.
void tst_Shell::portSelectorShowsWholeNames_data()
{
    // Some styles drop the list down as a menu, as wide as it needs; others
    // as a plain list under the box, as wide as the box.
    QTest::addColumn<QString>("style");
    for (const QString &name : QStyleFactory::keys())
        QTest::newRow(qPrintable(name)) << name;
}

void tst_Shell::portSelectorShowsWholeNames()
{
    QFETCH(QString, style);
    std::unique_ptr<QStyle> look(QStyleFactory::create(style));
    QVERIFY(look);
    vorbyUpdate dialog;
    // A name given to the program may hold anything: shown as it is spelled.
    const QString longPort =
        QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_<b>A50285BI</b>-if00-port0");
    dialog.addPortNames({longPort});
    auto *combo = dialog.findChild<QComboBox *>("comboBoxPort");
    QVERIFY(combo);
    combo->setStyle(look.get());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QRect form = combo->geometry();
    QVERIFY(combo->fontMetrics().horizontalAdvance(longPort) > combo->width());
    QCOMPARE(shownToolTip(combo->toolTip()), longPort);

    combo->showPopup();
    QTRY_VERIFY_WITH_TIMEOUT(combo->view()->isVisible(), kEventWaitMs);
    QVERIFY(combo->view()->viewport()->width() >=
            combo->view()->fontMetrics().horizontalAdvance(longPort));
    combo->hidePopup();
    QCOMPARE(combo->geometry(), form);

    const QList<QSerialPortInfo> system = QSerialPortInfo::availablePorts();
    if (system.isEmpty())
        return;
    combo->setCurrentIndex(0);
    const QString description = portDescription(system.constFirst());
    QCOMPARE(shownToolTip(combo->toolTip()),
             description.isEmpty() ? system.constFirst().portName()
                                   : system.constFirst().portName() + '\n' + description);
}

void tst_Shell::slotTable()
{
    const QMetaObject &meta = vorbyUpdate::staticMetaObject;
    QCOMPARE(meta.className(), "vorbyUpdate");
    QCOMPARE(meta.superClass(), &QDialog::staticMetaObject);
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    QCOMPARE(meta.enumeratorCount(), meta.enumeratorOffset());
    QCOMPARE(meta.classInfoCount(), meta.classInfoOffset());
    QCOMPARE(meta.constructorCount(), 0);

    QStringList signatures;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
        signatures << QString::fromLatin1(method.methodSignature());
    }
    QCOMPARE(signatures,
             QStringList({"on_comboBoxPort_currentIndexChanged(int)",
                          "on_pushButtonDownload_clicked()", "on_pushButtonCancel_clicked()",
                          "on_pushButtonOK_clicked()", "disableLed()", "disableLedBlue()"}));
}

QTEST_MAIN(tst_Shell)
#include "tst_shell.moc"
