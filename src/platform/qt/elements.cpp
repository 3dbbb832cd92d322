#include "platform/qt/elements.h"

#include "platform/core/errorreport.h"
#include "platform/qt/qttext.h"

#include <QAbstractListModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyledItemDelegate>
#include <QValidator>

namespace {

bool IsLineBreak(QChar c) { return c == QLatin1Char('\r') || c == QLatin1Char('\n'); }

// Keeps a single-line field free of line breaks, NUL and characters the code
// page cannot carry, whichever way text arrives (paste, drop, input method,
// the program). A paste with line breaks keeps only its first line.
class SingleLineText final : public QValidator {
public:
    using QValidator::QValidator;

    State validate(QString& input, int& pos) const override
    {
        // The field never holds a line break, so one here came with the text
        // just inserted, which ends at the cursor: drop the rest of it.
        const qsizetype br = std::find_if(input.cbegin(), input.cend(), IsLineBreak) - input.cbegin();
        if (br < input.size()) {
            const qsizetype end = std::max<qsizetype>(br, pos);
            input.remove(br, end - br);
            pos = int(br);
        }
        for (qsizetype i = input.size() - 1; i >= 0; --i) {
            const QChar c = input.at(i);
            if (c.unicode() == 0 || IsLineBreak(c) || !qtext::CanEncode(c)) {
                input.remove(i, 1);
                if (pos > i)
                    --pos;
            }
        }
        return Acceptable;
    }
};

class FixedHeight final : public QStyledItemDelegate {
public:
    FixedHeight(int pixels, QObject* parent)
        : QStyledItemDelegate(parent)
        , m_pixels(pixels)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return { QStyledItemDelegate::sizeHint(option, index).width(), m_pixels };
    }

private:
    int m_pixels;
};

} // namespace

TEdit::TEdit(QWidget* parent)
    : QLineEdit(parent)
{
    qtext::UseQtEventLoop();
    setValidator(new SingleLineText(this));
    connect(this, &QLineEdit::textChanged, this, [this] { m_change.Raise(OnChange); });
}

std::string TEdit::Text() const { return qtext::Encode(text()); }

void TEdit::SetText(const std::string& text)
{
    const QString value = qtext::Decode(text);
    if (value == this->text())
        return;
    m_change.Setting([&] { setText(value); });
}

bool TEdit::TypedChar(const QKeyEvent* event, char& key, bool& encodable)
{
    encodable = true;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        key = '\r';
        return true;
    case Qt::Key_Backspace:
        key = '\b';
        return true;
    default:
        break;
    }
    const Qt::KeyboardModifiers mods = event->modifiers();
    if ((mods & Qt::ControlModifier) && !(mods & Qt::AltModifier) && event->key() >= Qt::Key_A
        && event->key() <= Qt::Key_Z) {
        key = char(event->key() - Qt::Key_A + 1);
        return true;
    }
    const QString text = event->text();
    if (text.isEmpty())
        return false;
    const QChar c = text.front();
    // Typed characters are printable ones plus Escape; X11 gives Delete the
    // text DEL, but like any other control character it is a key without text.
    if (c.category() == QChar::Other_Control && c != QChar(0x1b))
        return false;
    if (!qtext::CanEncode(c) || c.isSurrogate()) {
        encodable = false;
        return true;
    }
    key = qtext::Encode(QStringView(&c, 1)).front();
    return true;
}

bool TEdit::event(QEvent* event)
{
    // Qt's line edit matches every shortcut override against some twenty
    // standard key sequences, each looked up afresh, and never takes Enter
    // or Return: on the send key's way that is most of its delivery. Left
    // unaccepted as before, it reaches the window's shortcuts the same.
    if (event->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        if (enter && mods == Qt::NoModifier)
            return QWidget::event(event);
    }
    return QLineEdit::event(event);
}

void TEdit::keyPressEvent(QKeyEvent* event)
{
    char key = 0;
    bool encodable = true;
    if (!TypedChar(event, key, encodable)) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    if (!encodable) {
        event->accept();
        return;
    }
    const char typed = key;
    const bool ok = platform::RunHandler([&] {
        if (OnKeyPress)
            OnKeyPress(key);
    });
    // An error in the handler, or a NUL, swallows the character.
    if (!ok || key == '\0') {
        event->accept();
        return;
    }
    if (key == typed) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    insert(qtext::Decode(std::string_view(&key, 1)));
    event->accept();
}

TLabel::TLabel(QWidget* parent)
    : QLabel(parent)
{
    qtext::UseQtEventLoop();
    setTextFormat(Qt::PlainText);
}

std::string TLabel::Caption() const { return qtext::Encode(text()); }

void TLabel::SetCaption(const std::string& text)
{
    const QString value = qtext::Decode(text);
    if (value == this->text())
        return;
    setText(value);
    adjustSize();
}

void TLabel::SetBackground(QRgb color)
{
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(color));
    setPalette(p);
    setAutoFillBackground(true);
}

TButton::TButton(QWidget* parent)
    : QPushButton(parent)
{
    qtext::UseQtEventLoop();
    setAutoDefault(false);
    connect(this, &QPushButton::clicked, this, [this] {
        if (OnClick)
            platform::RunHandler(OnClick);
    });
}

// A focused button of the old platform took Enter as well as Space; Qt's
// takes it only as a dialog's default, which none of ours is. Enter with
// Shift, Ctrl or Alt is left to the window.
void TButton::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && !(event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier))) {
        event->accept();
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

// The entries as Windows-1251 bytes, decoded only when a row is drawn.
class TListBox::Entries final : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    const std::vector<std::string>& All() const { return m_entries; }

    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(m_entries.size()); }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != Qt::DisplayRole || !index.isValid() || std::size_t(index.row()) >= m_entries.size())
            return {};
        return qtext::Decode(m_entries[std::size_t(index.row())]);
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
    }

    void Reset(const std::vector<std::string>& entries)
    {
        // One reset for the whole book: the views lay it out once.
        beginResetModel();
        m_entries = entries;
        endResetModel();
    }

    void Append(const std::string& entry)
    {
        const int row = int(m_entries.size());
        beginInsertRows({}, row, row);
        m_entries.push_back(entry);
        endInsertRows();
    }

    void Remove(int row)
    {
        if (row < 0 || std::size_t(row) >= m_entries.size())
            return;
        beginRemoveRows({}, row, row);
        m_entries.erase(m_entries.begin() + row);
        endRemoveRows();
    }

private:
    std::vector<std::string> m_entries;
};

class TListBox::Quiet {
public:
    explicit Quiet(TListBox& box)
        : m_box(box)
    {
        ++m_box.m_programDepth;
    }
    ~Quiet() { --m_box.m_programDepth; }

private:
    TListBox& m_box;
};

TListBox::TListBox(QWidget* parent)
    : QListView(parent)
    , m_entries(new Entries(this))
{
    qtext::UseQtEventLoop();
    setModel(m_entries);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Rows are never measured one by one: a big book lays out at once.
    setUniformItemSizes(true);
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (m_programDepth == 0 && OnClick && ItemIndex() >= 0)
            platform::RunHandler(OnClick);
    });
}

TListBox::~TListBox() = default;

std::vector<std::string> TListBox::Items() const { return m_entries->All(); }

int TListBox::Count() const { return int(m_entries->All().size()); }

void TListBox::SetItems(const std::vector<std::string>& items)
{
    Quiet quiet(*this);
    m_entries->Reset(items);
}

void TListBox::AddItem(const std::string& entry)
{
    Quiet quiet(*this);
    m_entries->Append(entry);
}

void TListBox::RemoveItem(int row)
{
    Quiet quiet(*this);
    m_entries->Remove(row);
}

int TListBox::ItemIndex() const
{
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.front().row();
}

void TListBox::SetItemIndex(int row)
{
    Quiet quiet(*this);
    if (row < 0)
        clearSelection();
    selectionModel()->setCurrentIndex(m_entries->index(row), QItemSelectionModel::ClearAndSelect);
}

void TListBox::SetItemHeight(int pixels)
{
    setUniformItemSizes(true);
    setItemDelegate(new FixedHeight(pixels, this));
}

void TListBox::mousePressEvent(QMouseEvent* event)
{
    // A click chooses the entry under the mouse even when it is already
    // selected, so the selection change it may also cause stays quiet.
    const int before = ItemIndex();
    {
        Quiet quiet(*this);
        QListView::mousePressEvent(event);
    }
    const bool hit = event->button() == Qt::LeftButton && indexAt(event->position().toPoint()).isValid();
    if ((hit || ItemIndex() != before) && ItemIndex() >= 0 && OnClick)
        platform::RunHandler(OnClick);
}

void TListBox::focusInEvent(QFocusEvent* event)
{
    // Qt makes the first entry current on focus; that is not a choice.
    Quiet quiet(*this);
    QListView::focusInEvent(event);
}

TMemo::TMemo(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
}

void TMemo::AddLine(const std::string& line) { appendPlainText(qtext::Decode(line)); }

void TMemo::Clear() { clear(); }

std::vector<std::string> TMemo::Lines() const
{
    std::vector<std::string> out;
    for (const QString& line : toPlainText().split(QLatin1Char('\n')))
        out.push_back(qtext::Encode(line));
    if (toPlainText().isEmpty())
        out.clear();
    return out;
}
