// What the dialog and the station window tell of ports, as this system
// names them: their --help as the user reads it (the programs started as
// processes) and the set-up form's first watch pattern. On Windows none of
// it names a /dev path.
#include "portwatcher.h"
#include "setupform.h"

#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QtTest>

namespace {

// A program's --help is printed before any window is made; on a busy
// machine under Wine a start may take long.
constexpr int kHelpMs = 60000;

} // namespace

class TestPortTexts : public QObject
{
    Q_OBJECT

private slots:
    void help_data();
    void help();
    void setUpForm();
};

void TestPortTexts::help_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("named");   // the port words the help holds
    QTest::addColumn<QString>("foreign"); // words of the other system's
    const QString dialog = QStringLiteral(VORBY_DIALOG);
    const QString station = QStringLiteral(VORBY_STATION);
#ifdef Q_OS_WIN
    QTest::newRow("the dialog's ports") << dialog << QStringLiteral("such as COM10") << "/dev/";
    QTest::newRow("the window's watch pattern")
        << station << QStringLiteral("such as 'COM*'") << "/dev/";
#else
    QTest::newRow("the dialog's ports")
        << dialog << QStringLiteral("vorby-devsim: /dev/pts/3") << "COM";
    QTest::newRow("the window's watch pattern")
        << station << QStringLiteral("(default '/dev/serial/by-id/*'") << "COM";
#endif
}

void TestPortTexts::help()
{
    QFETCH(QString, program);
    QFETCH(QString, named);
    QFETCH(QString, foreign);
    QProcess process;
    process.start(program, {QStringLiteral("--help")});
    QVERIFY2(process.waitForFinished(kHelpMs), qPrintable(process.errorString()));
    QCOMPARE(process.exitCode(), 0);
    // The help wraps its lines: the words are looked for in one line.
    const QString text = QString::fromLocal8Bit(process.readAllStandardOutput()).simplified();
    QVERIFY2(text.contains(named), qPrintable(text));
    QVERIFY2(!text.contains(foreign), qPrintable(text));
}

// The form's first pattern is one the watcher takes, so Start does not
// refuse what the form itself offered; where watching it would probe every
// port of the system (Windows: COM*), the ticked ports are the first choice.
void TestPortTexts::setUpForm()
{
    SetUpForm form;
    auto *pattern = form.findChild<QLineEdit *>(QStringLiteral("pattern"));
    QVERIFY(pattern);
    QVERIFY2(PortWatcher::patternProblem(pattern->text()).isEmpty(),
             qPrintable(PortWatcher::patternProblem(pattern->text())));
#ifdef Q_OS_WIN
    QCOMPARE(pattern->text(), QStringLiteral("COM*"));
    const QList<QRadioButton *> buttons = form.findChildren<QRadioButton *>();
    for (QRadioButton *button : buttons)
        QCOMPARE(button->isChecked(), button->text() == QStringLiteral("&These ports"));
#endif
}

QTEST_MAIN(TestPortTexts)
#include "tst_porttexts.moc"
