/*
 * Lays out the set-up fields and keeps the operator's choices in the widgets themselves, so the
 * getters read them afresh and no second copy can drift. The setters fill the same fields from the
 * command line. The two radio buttons decide which half of the ports row counts, and showMode()
 * makes the row agree with them. A start goes through problem(), which stops at the first thing
 * wrong or fills the caller's settings and keys; keepTrustedKeys() is meant to follow only once
 * that has passed. The trusted keys' field is the one remembered between sessions, through
 * QSettings.
 */
#include "setupform.h"

#include "imagecheck.h"
#include "plaintooltip.h"
#include "portdescription.h"
#include "portpath.h"
#include "portwatcher.h"
#include "resultslog.h"
#include "station.h"
#include "watchdefaults.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSerialPortInfo>
#include <QSettings>
#include <QSpinBox>

namespace {

// Also keeps the conversion to milliseconds in problem() well inside an int: 3600 s gives 3600000.
constexpr int kFindTimeoutMaxS = 3600;
constexpr int kPortListRows = 4;
constexpr int kMsPerSecond = 1000;
const auto kTrustedKeysKey = QStringLiteral("setup/trustedKeys");
// Between the trusted keys in their field: neither a key's base64 nor a
// usual file name holds it.
const QChar kKeySeparator = QLatin1Char(';');
// Qt::UserRole itself is taken: it holds the port's path.
const auto kSavedCheck = Qt::UserRole + 1; // a tick kept while the list is not in use

// The keys named in the trusted keys' field.
QStringList keyEntries(const QString &field)
{
    // Blank pieces are dropped and the rest trimmed, so "a.pub; ;b.pub" gives the two entries
    // a.pub and b.pub, and a field of separators alone counts as no key.
    QStringList entries;
    for (const QString &entry : field.split(kKeySeparator, Qt::SkipEmptyParts)) {
        if (!entry.trimmed().isEmpty())
            entries << entry.trimmed();
    }
    return entries;
}

} // namespace

SetUpForm::SetUpForm(QWidget *parent)
    : QGroupBox(tr("Set-up"), parent), fileEdit(new QLineEdit), fileInfo(new QLabel),
      watchButton(new QRadioButton(tr("&Watch"))), patternEdit(new QLineEdit),
      portsButton(new QRadioButton(tr("&These ports"))), portList(new QListWidget),
      findTimeout(new QSpinBox), shaEdit(new QLineEdit), keysEdit(new QLineEdit),
      signatureEdit(new QLineEdit), logEdit(new QLineEdit),
      chooseFileButton(new QPushButton(tr("&Choose..."))),
      chooseLogButton(new QPushButton(tr("C&hoose..."))), startButton(new QPushButton(tr("&Start")))
{
    fileEdit->setObjectName(QStringLiteral("file"));
    fileInfo->setObjectName(QStringLiteral("fileInfo"));
    // It may say why a file cannot be used, naming it: text, never markup.
    fileInfo->setTextFormat(Qt::PlainText);
    patternEdit->setObjectName(QStringLiteral("pattern"));
    portList->setObjectName(QStringLiteral("ports"));
    findTimeout->setObjectName(QStringLiteral("findTimeout"));
    shaEdit->setObjectName(QStringLiteral("expectSha256"));
    keysEdit->setObjectName(QStringLiteral("trustedKeys"));
    signatureEdit->setObjectName(QStringLiteral("signature"));
    logEdit->setObjectName(QStringLiteral("log"));
    chooseFileButton->setObjectName(QStringLiteral("chooseFile"));
    chooseLogButton->setObjectName(QStringLiteral("chooseLog"));
    startButton->setObjectName(QStringLiteral("start"));
    connect(chooseFileButton, &QPushButton::clicked, this, &SetUpForm::chooseFile);
    connect(chooseLogButton, &QPushButton::clicked, this, &SetUpForm::chooseLog);
    connect(fileEdit, &QLineEdit::editingFinished, this, &SetUpForm::fileEdited);
    connect(startButton, &QPushButton::clicked, this, &SetUpForm::startClicked);

    auto *fileRow = new QHBoxLayout;
    fileRow->addWidget(fileEdit, 1);
    fileRow->addWidget(chooseFileButton);
    fileRow->addWidget(fileInfo);

    patternEdit->setText(WatchDefaults::pattern());
    patternEdit->setToolTip(tr("Each port whose path matches is updated when it appears"));
    // Room for four lines of text, plus the frame above and below them; further ports scroll.
    portList->setMaximumHeight(portList->fontMetrics().height() * kPortListRows +
                               2 * portList->frameWidth());
    // The system's list is read once, here. A port that appears later is listed only if setPorts()
    // names it.
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        auto *item = new QListWidgetItem(info.portName(), portList);
        // The path is what setPorts() compares and problem() hands to the station; the item's text
        // is only for reading.
        item->setData(Qt::UserRole, info.systemLocation());
        item->setToolTip(plainToolTip(portDescription(info)));
        // Nothing is probed that the operator did not choose.
        item->setCheckState(Qt::Unchecked);
    }
    (WatchDefaults::watchFirst() ? watchButton : portsButton)->setChecked(true);
    // Connected after the first choice is made, so showMode() is called once by hand below. One
    // button's signal is enough: the two become siblings in this box and exclude each other, so
    // choosing either toggles this one.
    connect(watchButton, &QRadioButton::toggled, this, &SetUpForm::showMode);
    showMode();
    auto *watchRow = new QHBoxLayout;
    watchRow->addWidget(watchButton);
    watchRow->addWidget(patternEdit, 1);
    watchRow->addWidget(portsButton);
    watchRow->addWidget(portList, 1);

    // The range goes before the value, since a spin box starts with 0 to 99 and would clip a
    // larger default. The special text stands for the minimum, so 0 reads "never".
    findTimeout->setRange(0, kFindTimeoutMaxS);
    findTimeout->setValue(Station::kDefaultFindTimeoutS);
    findTimeout->setSuffix(tr(" s"));
    findTimeout->setSpecialValueText(tr("never"));
    findTimeout->setToolTip(tr("A port whose device has not answered within this long fails"));
    shaEdit->setPlaceholderText(tr("any image (or the released one's, as sha256sum prints it)"));
    keysEdit->setPlaceholderText(tr("none: any image (or minisign public key files or keys, "
                                    "separated by %1)")
                                     .arg(kKeySeparator));
    keysEdit->setToolTip(tr("With a trusted key, only an image whose minisign signature "
                            "verifies with one of them is sent"));
    // Last session's keys come first; setTrustedKeys() replaces them whole, it does not add to
    // them. QSettings finds its file by the organization and application names, which must be set
    // before the form is built.
    keysEdit->setText(QSettings().value(kTrustedKeysKey).toString());
    signatureEdit->setPlaceholderText(tr("the firmware file's .minisig"));
    logEdit->setText(ResultsLog::defaultPath());

    auto *runRow = new QHBoxLayout;
    runRow->addWidget(new QLabel(tr("Find time-out:")));
    runRow->addWidget(findTimeout);
    runRow->addWidget(new QLabel(tr("Pinned SHA-256:")));
    runRow->addWidget(shaEdit, 1);
    runRow->addWidget(startButton);
    auto *logRow = new QHBoxLayout;
    logRow->addWidget(logEdit, 1);
    logRow->addWidget(chooseLogButton);
    auto *keyRow = new QHBoxLayout;
    keyRow->addWidget(keysEdit, 2);
    keyRow->addWidget(new QLabel(tr("Signature:")));
    keyRow->addWidget(signatureEdit, 1);

    // The widgets were made without a parent; adding the rows to this layout gives them to the
    // box, which then deletes them.
    auto *form = new QFormLayout(this);
    form->addRow(tr("Firmware file:"), fileRow);
    form->addRow(tr("Ports:"), watchRow);
    form->addRow(tr("Trusted keys:"), keyRow);
    form->addRow(tr("Results log:"), logRow);
    form->addRow(runRow);
}

void SetUpForm::setFile(const QString &fileName)
{
    fileEdit->setText(fileName);
}

void SetUpForm::setWatchPattern(const QString &pattern)
{
    // Naming a pattern also chooses watching, just as setPorts() chooses the ports.
    patternEdit->setText(pattern);
    watchButton->setChecked(true);
}

void SetUpForm::setPorts(const QStringList &ports)
{
    // Switching first lets showMode() put back the ticks kept aside; the loop then clears them, so
    // that only the ports named here end up ticked.
    portsButton->setChecked(true);
    for (int i = 0; i < portList->count(); ++i)
        portList->item(i)->setCheckState(Qt::Unchecked);
    // Ports are matched by path, not by the text given, so one named twice, or already listed
    // under another name, gets no second row.
    for (const QString &port : ports) {
        const QString path = portPath(port);
        QListWidgetItem *found = nullptr;
        for (int i = 0; i < portList->count() && !found; ++i) {
            if (portList->item(i)->data(Qt::UserRole).toString() == path)
                found = portList->item(i);
        }
        if (!found) {
            found = new QListWidgetItem(port, portList);
            found->setData(Qt::UserRole, path);
        }
        found->setCheckState(Qt::Checked);
    }
}

void SetUpForm::setFindTimeoutS(int seconds)
{
    // The box clips to its range: 5000 becomes 3600.
    findTimeout->setValue(seconds);
}

void SetUpForm::setExpectedSha256(const QString &hex)
{
    shaEdit->setText(hex);
}

void SetUpForm::setTrustedKeys(const QStringList &keys)
{
    // Joined with a separator and a space, as "a.pub; b.pub"; keyEntries() trims the space off
    // again.
    keysEdit->setText(keys.join(kKeySeparator + QLatin1Char(' ')));
}

void SetUpForm::setSignatureFile(const QString &path)
{
    signatureEdit->setText(path);
}

void SetUpForm::setLogFile(const QString &path)
{
    logEdit->setText(path);
}

QString SetUpForm::fileName() const
{
    return fileEdit->text();
}

QString SetUpForm::pinnedSha256() const
{
    // Text that is no valid hash gives empty too, the same as no pin. Ask only after problem() has
    // passed, which refuses such text.
    return ImageCheck::pinnedSha256(shaEdit->text());
}

QString SetUpForm::signatureFile() const
{
    return signatureEdit->text();
}

QString SetUpForm::logFile() const
{
    return logEdit->text();
}

bool SetUpForm::watching() const
{
    return watchButton->isChecked();
}

QString SetUpForm::watchPattern() const
{
    return patternEdit->text();
}

void SetUpForm::showFileInfo(const QString &text, const QString &tip)
{
    fileInfo->setText(text);
    fileInfo->setToolTip(plainToolTip(tip));
}

void SetUpForm::chooseFile()
{
    const QString name = QFileDialog::getOpenFileName(this, tr("Firmware file"),
                                                      QFileInfo(fileEdit->text()).absolutePath(),
                                                      tr("Firmware images (*.vyf);;All files (*)"));
    if (name.isEmpty())
        return;
    // Setting the text does not make the line edit report an edit, so the signal is sent by hand;
    // without it the window would keep the image of the file before.
    setFile(name);
    emit fileEdited();
}

void SetUpForm::chooseLog()
{
    const QString name = QFileDialog::getSaveFileName(
        this, tr("Results log"), logEdit->text(), tr("JSON lines (*.jsonl);;All files (*)"),
        nullptr, QFileDialog::DontConfirmOverwrite); // the log is appended to, never replaced
    if (!name.isEmpty())
        logEdit->setText(name);
}

// Only what is in use shows as chosen: watching, the ports' ticks are kept
// aside (the list shows none), and the pattern is greyed out the other way.
void SetUpForm::showMode()
{
    // Whether an item has a check state at all tells if its tick is shown or kept aside. That
    // makes a repeated call in the same mode harmless: without the isValid() test, a second call
    // while watching would overwrite the kept tick with nothing.
    const bool watch = watchButton->isChecked();
    patternEdit->setEnabled(editable && watch);
    portList->setEnabled(editable && !watch);
    for (int i = 0; i < portList->count(); ++i) {
        QListWidgetItem *item = portList->item(i);
        const QVariant tick = item->data(Qt::CheckStateRole);
        if (watch && tick.isValid()) {
            item->setData(kSavedCheck, tick);
            item->setData(Qt::CheckStateRole, QVariant());
        } else if (!watch && !tick.isValid()) {
            item->setData(Qt::CheckStateRole, item->data(kSavedCheck));
        }
    }
}

void SetUpForm::setEditable(bool yes)
{
    // Stored before showMode() runs, which combines it with the mode. The pattern and the port
    // list are missing from the loop because only one of them may be enabled, and showMode() picks
    // it.
    editable = yes;
    for (QWidget *w : std::initializer_list<QWidget *>{
             fileEdit, findTimeout, shaEdit, keysEdit, signatureEdit, logEdit, watchButton,
             portsButton, chooseFileButton, chooseLogButton, startButton})
        w->setEnabled(editable);
    showMode();
}

QString SetUpForm::problem(const QString &imageProblem, Station::Settings *settings,
                           QList<ImageSignature::Key> *keys) const
{
    // On a refusal *settings may be partly filled, so it is of use only when the result is empty.
    // Ports are appended to it, so the caller must pass fresh settings at each try.
    const QString file = fileEdit->text();
    if (file.isEmpty())
        return tr("Choose the firmware file first.");
    // A blank field means no pin; anything else must read as a hash, so that a mistyped pin is
    // refused and not taken for none.
    const QString pin = shaEdit->text();
    if (!pin.trimmed().isEmpty() && ImageCheck::pinnedSha256(pin).isEmpty())
        return tr("The pinned SHA-256 wants %1 hex digits, as sha256sum prints them, not '%2'.")
            .arg(ImageCheck::kSha256HexDigits)
            .arg(pin.trimmed());
    if (!imageProblem.isEmpty())
        return tr("Cannot use %1: %2.").arg(file, imageProblem);
    // Emptied here, so a second try does not add to the keys of the first.
    keys->clear();
    for (const QString &entry : keyEntries(keysEdit->text())) {
        ImageSignature::Key key;
        QString why;
        if (!ImageSignature::readKey(entry, &key, &why))
            return tr("Trusted key: %1.").arg(why);
        *keys << key;
    }
    // The window checks a signature only when there are keys; one named alone would be passed over
    // in silence.
    if (!signatureEdit->text().isEmpty() && keys->isEmpty())
        return tr("A signature is checked with a trusted key: name one, or clear the "
                  "signature.");
    if (logEdit->text().isEmpty())
        return tr("Name the results log: every result is recorded.");
    settings->findTimeoutMs = findTimeout->value() * kMsPerSecond;

    // Only the chosen mode's field is filled, and the window takes an empty watchPattern to mean
    // ticked ports.
    if (watchButton->isChecked()) {
        const QString pattern = patternEdit->text();
        const QString problem = PortWatcher::patternProblem(pattern);
        if (!problem.isEmpty())
            return problem;
        const QString missing = WatchDefaults::missing(pattern);
        if (!missing.isEmpty())
            return missing;
        settings->watchPattern = pattern;
    } else {
        // The ticks are in the items here, since showMode() put them back when watching was
        // switched off.
        for (int i = 0; i < portList->count(); ++i) {
            if (portList->item(i)->checkState() == Qt::Checked)
                settings->ports << portList->item(i)->data(Qt::UserRole).toString();
        }
        if (settings->ports.isEmpty())
            return tr("Tick the ports to update, or watch a pattern.");
    }
    return QString();
}

void SetUpForm::keepTrustedKeys() const
{
    // Key files are stored by absolute path because the next start may have another working
    // directory: keys/a.pub, started from /srv, is kept as /srv/keys/a.pub. An entry that names no
    // existing file is taken for the key itself and kept as typed. An empty field is stored too,
    // so cleared keys stay cleared.
    QStringList kept;
    for (const QString &entry : keyEntries(keysEdit->text())) {
        const QFileInfo file(entry);
        kept << (file.exists() ? file.absoluteFilePath() : entry);
    }
    QSettings().setValue(kTrustedKeysKey, kept.join(kKeySeparator + QLatin1Char(' ')));
}
