// plain-window: the program's window built plainly, the floor its start-up is measured against.
//
// The same elements from the same layout table, with the same places, texts,
// fonts and colours, as stock Qt widgets; nothing else: no number file, no
// socket, no timer, no handlers, no pictures drawn.

#include "elementfont.h"
#include "layout.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

// In the program's order: the element, its place, its font, then its text.
QWidget* Make(const layout::Element& row, QWidget* form)
{
    QWidget* e = nullptr;
    switch (row.kind) {
    case layout::Kind::Label:
    case layout::Kind::Picture:
        e = new QLabel(form);
        break;
    case layout::Kind::Button:
        e = new QPushButton(form);
        break;
    case layout::Kind::Memo:
        e = new QPlainTextEdit(form);
        break;
    case layout::Kind::Edit:
        e = new QLineEdit(form);
        break;
    case layout::Kind::List:
        e = new QListWidget(form);
        break;
    }
    e->setObjectName(QString::fromLatin1(row.name));
    e->setGeometry(row.place.left, row.place.top, row.place.width, row.place.height);
    ApplyFont(e, row.font);
    const QString text = QString::fromUtf8(row.text);
    if (row.kind == layout::Kind::Label) {
        auto* label = static_cast<QLabel*>(e);
        label->setTextFormat(Qt::PlainText);
        label->setText(text);
        if (!text.isEmpty())
            label->adjustSize();
        if (row.background) {
            QPalette p = label->palette();
            p.setColor(QPalette::Window, QColor(row.background));
            label->setPalette(p);
            label->setAutoFillBackground(true);
        }
    } else if (auto* button = qobject_cast<QPushButton*>(e)) {
        button->setAutoDefault(false);
        button->setText(text);
    } else if (auto* memo = qobject_cast<QPlainTextEdit*>(e)) {
        memo->setPlainText(text);
    } else if (auto* edit = qobject_cast<QLineEdit*>(e)) {
        if (row.maxLength > 0)
            edit->setMaxLength(row.maxLength);
        edit->setText(text);
        edit->setReadOnly(row.readOnly);
        edit->setCursorPosition(0);
    }
    e->setEnabled(!row.disabled);
    e->setHidden(row.hidden);
    return e;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"));

    const layout::Window& window = layout::Form();
    QWidget form;
    form.move(window.place.left, window.place.top);
    form.resize(window.place.width, window.place.height);
    form.setWindowTitle(QString::fromUtf8(window.title));
    QFont font(QString::fromLatin1(window.font.family));
    font.setPixelSize(window.font.pixels);
    form.setFont(font);
    QPalette p = form.palette();
    p.setColor(QPalette::Window, QColor(window.background));
    form.setPalette(p);
    form.setAutoFillBackground(true);

    for (const layout::Element& row : layout::Elements())
        Make(row, &form);
    form.show();
    return app.exec();
}
