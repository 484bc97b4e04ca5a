#ifndef ELIDEDLABEL_H
#define ELIDEDLABEL_H

#include <QLabel>

#include <map>

// A one-line label that keeps its whole text but, when the text is wider than
// the label, paints it elided in the middle and offers the whole text as its
// tooltip. The status line uses it: Linux fonts are wider than the ones the
// form was drawn for, and the end of a path is what people need to see.
class ElidedLabel : public QLabel
{
    Q_OBJECT

public:
    // Standing remarks the tooltip shows under the text, in this order.
    enum class Note
    {
        device, // what the device said about itself (its version)
        line    // something about the serial line, e.g. a slow adapter, with the fix
    };

    explicit ElidedLabel(QWidget *parent = nullptr);

    void setText(const QString &text);

    // True when the text does not fit and is painted elided.
    bool isElided() const;

    // A standing remark shown in the tooltip under the text, whatever the
    // text is (empty: none of that kind).
    void setNote(Note which, const QString &note);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void updateToolTip();

    std::map<Note, QString> notes;
};

#endif // ELIDEDLABEL_H
