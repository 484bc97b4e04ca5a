// The station window's set-up: the firmware file, what to watch or which
// ports, the find time-out, the pinned SHA-256, the trusted keys and the
// image's signature, the results log, and Start. It holds the fields and
// every check made of them before anything starts; the window takes the
// image from the file and runs the station.
#ifndef SETUPFORM_H
#define SETUPFORM_H

#include "imagesignature.h"
#include "station.h"

#include <QGroupBox>
#include <QList>
#include <QString>
#include <QStringList>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;

class SetUpForm : public QGroupBox
{
    Q_OBJECT

public:
    explicit SetUpForm(QWidget *parent = nullptr);

    void setFile(const QString &fileName); // fileEdited() does not follow
    void setWatchPattern(const QString &pattern);
    void setPorts(const QStringList &ports); // ticks these, adding the ones not listed
    void setFindTimeoutS(int seconds);
    void setExpectedSha256(const QString &hex);
    void setTrustedKeys(const QStringList &keys);
    void setSignatureFile(const QString &path);
    void setLogFile(const QString &path);

    QString fileName() const;
    QString pinnedSha256() const;  // lower-case hex; empty: any image
    QString signatureFile() const; // empty: the firmware file's .minisig
    QString logFile() const;
    bool watching() const;
    QString watchPattern() const;

    // Beside the file: what was found in it, and both hashes as a tooltip.
    void showFileInfo(const QString &text, const QString &tip = QString());
    // Why the set-up cannot start (imageProblem: why the file cannot be
    // sent, when that is known), or empty, with *settings filled in and
    // *keys the keys the image must be signed with.
    QString problem(const QString &imageProblem, Station::Settings *settings,
                    QList<ImageSignature::Key> *keys) const;
    // The keys of a Start are the next session's: key files by their whole paths.
    void keepTrustedKeys() const;
    void setEditable(bool editable);

signals:
    void fileEdited(); // typed in, or chosen
    void startClicked();

private:
    void chooseFile();
    void chooseLog();
    void showMode();

    QLineEdit *fileEdit;
    QLabel *fileInfo;
    QRadioButton *watchButton;
    QLineEdit *patternEdit;
    QRadioButton *portsButton;
    QListWidget *portList;
    QSpinBox *findTimeout;
    QLineEdit *shaEdit;
    QLineEdit *keysEdit;
    QLineEdit *signatureEdit;
    QLineEdit *logEdit;
    QPushButton *chooseFileButton;
    QPushButton *chooseLogButton;
    QPushButton *startButton;
    bool editable = true;
};

#endif // SETUPFORM_H
