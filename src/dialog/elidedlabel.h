#ifndef ELIDEDLABEL_H
#define ELIDEDLABEL_H

#include <QLabel>

// A one-line label that keeps its whole text but, when the text is wider than
// the label, paints it elided in the middle and offers the whole text as its
// tooltip. The status line uses it: Linux fonts are wider than the ones the
// form was drawn for, and the end of a path is what people need to see.
class ElidedLabel : public QLabel
{
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    void setText(const QString &text);

    // True when the text does not fit and is painted elided.
    bool isElided() const;

    // A standing remark shown in the tooltip under the text, whatever the
    // text is (empty: none).
    void setNote(const QString &note);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void updateToolTip();

    QString note;
};

#endif // ELIDEDLABEL_H
