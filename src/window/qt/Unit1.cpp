/*
 * Builds the Qt main window from the layout table and ties its events to the shared rules. Much of
 * this happens in the member initialisers: SetUpForm runs first, then CreateElement for each
 * element, then the socket and the rules are made, before the constructor's body sets the relay,
 * binds the events, starts the timer and runs the start-up rules last. Titles set by the rules
 * wait in m_title until a zero timer hands them to the window.
 */
#include "Unit1.h"

#include "elementfont.h"
#include "faces.h"
#include "platform/core/errorreport.h"
#include "platform/core/messagebox.h"
#include "platform/qt/messageboxes.h"
#include "platform/qt/qttext.h"

#include <QCloseEvent>

// The table and the connection name the status label's green each on its own.
static_assert(layout::clLime == StatusView::clLime);

namespace {

// The parent form deletes the element with itself. A picture is a plain QLabel, so the cast to
// TLabel fails for it and it falls to the last branch of CreateElement.
QWidget* NewElement(layout::Kind kind, QWidget* form)
{
    switch (kind) {
    case layout::Kind::Label:
        return new TLabel(form);
    case layout::Kind::Picture:
        return new QLabel(form);
    case layout::Kind::Button:
        return new TButton(form);
    case layout::Kind::Memo:
        return new TMemo(form);
    case layout::Kind::Edit:
        return new TEdit(form);
    case layout::Kind::List:
        return new TListBox(form);
    }
    return nullptr;
}

// "[*]" is Qt's modified-mark placeholder in titles; doubled it shows as is.
QString EscapeTitle(QString title) { return title.replace(QLatin1String("[*]"), QLatin1String("[*][*]")); }
// Lets Caption() return what was set: "a[*]" is held as "a[*][*]" and comes back as "a[*]".
QString UnescapeTitle(QString title) { return title.replace(QLatin1String("[*][*]"), QLatin1String("[*]")); }

} // namespace

TForm1::TForm1()
    : TForm1(Settings {})
{
}

TForm1::TForm1(Settings settings)
    : ClientSocket1(new QtClientSocket(this))
    , m_rules(*this, *this, *ClientSocket1, m_files, std::move(settings.numberFile))
{
    platform::UseRealMessageBoxes();
    m_titleTimer.setSingleShot(true);
    m_titleTimer.setInterval(0);
    // However often a handler sets the title, the window takes the last one, and none if it
    // already shows it.
    connect(&m_titleTimer, &QTimer::timeout, this, [this] {
        if (m_title != windowTitle())
            setWindowTitle(m_title);
    });
    ClientSocket1->setObjectName(QStringLiteral("ClientSocket1"));
    ClientSocket1->SetAddress(settings.relay.address);
    ClientSocket1->SetPort(settings.relay.port);

    SetTabOrder();
    m_rules.BindEvents(*this);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    // Qt's default coarse timer may be 5 per cent off, 250 ms in 5000.
    Timer1->setTimerType(Qt::PreciseTimer);
    Timer1->setInterval(settings.relay.tickInterval);
    connect(Timer1, &QTimer::timeout, this, [this] { platform::RunHandler([this] { m_rules.Timer1Timer(); }); });
    Timer1->start();

    // Comes last: it starts the relay, which needs the address, the port and the bound events in
    // place.
    m_rules.FormCreate(*this);
}

TForm1::~TForm1() = default;

// Runs while members are still being initialised, so m_rules does not exist yet and the texts set
// here reach no handler. The object name set here is what SetTabOrder searches by.
QWidget* TForm1::CreateElement(const char* name)
{
    const layout::Element& row = layout::Find(name);
    QWidget* e = NewElement(row.kind, this);
    e->setObjectName(QString::fromLatin1(row.name));
    e->setGeometry(row.place.left, row.place.top, row.place.width, row.place.height);
    ApplyFont(e, row.font);
    const QString text = QString::fromUtf8(row.text);
    if (auto* label = qobject_cast<TLabel*>(e)) {
        label->setText(text);
        if (!text.isEmpty())
            label->adjustSize(); // labels size themselves to their text
        // A background of 0 in the row leaves the label's own.
        if (row.background)
            label->SetBackground(row.background);
    } else if (auto* button = qobject_cast<TButton*>(e)) {
        button->setText(text);
    } else if (auto* memo = qobject_cast<TMemo*>(e)) {
        memo->setPlainText(text);
        memo->setTabChangesFocus(true);
    } else if (auto* edit = qobject_cast<TEdit*>(e)) {
        if (row.maxLength > 0)
            edit->setMaxLength(row.maxLength);
        edit->setText(text);
        edit->setReadOnly(row.readOnly);
        // setText leaves the cursor at the end, which would scroll a long text out of its start.
        edit->setCursorPosition(0);
    } else if (auto* list = qobject_cast<TListBox*>(e)) {
        list->SetItemHeight(row.itemHeight);
    } else if (auto* picture = qobject_cast<QLabel*>(e)) {
        picture->setPixmap(row.face == layout::Face::Smiling ? SmilingFace() : SadFace());
        picture->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    e->setEnabled(!row.disabled);
    e->setHidden(row.hidden);
    return e;
}

// Returns a value just so that it can initialise m_formSetUp, which is declared after m_title and
// before the elements.
bool TForm1::SetUpForm()
{
    // Keeps the layout's widths where "MS Sans Serif" is missing.
    QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"));

    const layout::Window& form = layout::Form();
    setObjectName(QString::fromLatin1(form.name));
    move(form.place.left, form.place.top);
    resize(form.place.width, form.place.height);
    m_title = QString::fromUtf8(form.title);
    setWindowTitle(m_title);
    setWindowIcon(ProgramIcon());
    QFont font(QString::fromLatin1(form.font.family));
    font.setPixelSize(form.font.pixels);
    setFont(font);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(form.background));
    setPalette(p);
    setAutoFillBackground(true);
    return true;
}

void TForm1::SetTabOrder()
{
    // Links neighbours in pairs, (0, 1), (1, 2) and so on; with fewer than two stops the loop does
    // nothing.
    const std::vector<const layout::Element*> stops = layout::TabStops();
    for (size_t i = 1; i < stops.size(); ++i)
        setTabOrder(findChild<QWidget*>(QString::fromLatin1(stops[i - 1]->name)),
            findChild<QWidget*>(QString::fromLatin1(stops[i]->name)));
}

void TForm1::closeEvent(QCloseEvent* event)
{
    m_rules.FormClose();
    event->accept();
}

std::string TForm1::Caption() const { return qtext::Encode(UnescapeTitle(m_title)); }

// A new title is written to the X server and flushed at once, waking it; a
// send right after would wait for that. So the window takes the title once
// the handler that set it is done (a timer: no wake-up of the loop either),
// and Caption() answers from m_title.
void TForm1::SetCaption(const std::string& text)
{
    m_title = EscapeTitle(qtext::Decode(text));
    // A timer already running will read the newer m_title, so it needs no restart.
    if (!m_titleTimer.isActive())
        m_titleTimer.start();
}

void TForm1::ShowLabel19(const std::string& text, std::uint32_t background)
{
    Label19->SetBackground(background);
    Label19->SetCaption(text);
    Label19->show();
}
