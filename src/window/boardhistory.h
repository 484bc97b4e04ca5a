// One board's story in this session, as the station core keeps it: each
// run's record (when, the result, the message, the version, the image's
// hash, the seconds) and the steps of the last run. Opened by clicking the
// board's tile; what it shows is what the core had at that moment.
#ifndef BOARDHISTORY_H
#define BOARDHISTORY_H

#include <QDialog>
#include <QString>

class Station;

class BoardHistory : public QDialog
{
    Q_OBJECT

public:
    BoardHistory(const Station &station, const QString &port, QWidget *parent = nullptr);
};

#endif // BOARDHISTORY_H
