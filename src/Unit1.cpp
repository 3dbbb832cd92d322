#include "Unit1.h"

#include "faces.h"
#include "messaging/limit.h"
#include "messaging/startup.h"
#include "protocol/windows1251.h"
#include "platform/core/errorreport.h"
#include "platform/core/messagebox.h"
#include "platform/gui/messageboxes.h"

#include <QCloseEvent>

namespace {

constexpr QRgb clWindowText = 0x000000;
constexpr QRgb clBlack = 0x000000;
constexpr QRgb clBlue = 0x0000FF;
constexpr QRgb clGreen = 0x008000;
constexpr QRgb clTeal = 0x008080;
constexpr QRgb clBtnFace = 0xF0F0F0;

struct FontSpec {
    const char* family = nullptr; // nullptr: the window's font
    int pixels = 0;
    bool bold = false;
    QRgb colour = clWindowText;
};

const FontSpec kArial11{"Arial", 11};
const FontSpec kArial11Bold{"Arial", 11, true};
const FontSpec kArial13{"Arial", 13};
const FontSpec kArial15{"Arial", 15};
const FontSpec kArial16Bold{"Arial", 16, true};
const FontSpec kArial21{"Arial", 21};

template <class Element>
Element* Place(QWidget* form, const char* name, int left, int top, int width, int height, const FontSpec& font = {})
{
    auto* e = new Element(form);
    e->setObjectName(QString::fromLatin1(name));
    e->setGeometry(left, top, width, height);
    if (font.family) {
        QFont f(QString::fromLatin1(font.family));
        f.setPixelSize(font.pixels);
        f.setBold(font.bold);
        e->setFont(f);
    }
    if (font.colour != clWindowText) {
        QPalette p = e->palette();
        p.setColor(QPalette::WindowText, QColor(font.colour));
        p.setColor(QPalette::ButtonText, QColor(font.colour));
        e->setPalette(p);
    }
    return e;
}

TLabel* PlaceLabel(QWidget* form, const char* name, int left, int top, int width, int height, const char* text,
                   const FontSpec& font)
{
    auto* label = Place<TLabel>(form, name, left, top, width, height, font);
    label->setText(QString::fromUtf8(text));
    if (*text)
        label->adjustSize(); // labels size themselves to their text
    return label;
}

QLabel* PlaceImage(QWidget* form, const char* name, const QPixmap& picture)
{
    auto* image = Place<QLabel>(form, name, 24, 560, 33, 33);
    image->setPixmap(picture);
    image->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    image->hide();
    return image;
}

// "[*]" is Qt's modified-mark placeholder in titles; doubled it shows as is.
QString EscapeTitle(QString title) { return title.replace(QLatin1String("[*]"), QLatin1String("[*][*]")); }
QString UnescapeTitle(QString title) { return title.replace(QLatin1String("[*][*]"), QLatin1String("[*]")); }

} // namespace

RelaySettings TForm1::CompiledRelaySettings()
{
    return {QStringLiteral(TARVINGO_RELAY_ADDRESS), TARVINGO_RELAY_PORT, kTickInterval};
}

TForm1::TForm1() : TForm1(Options{}) {}

TForm1::TForm1(Options options)
    : ClientSocket1(new TClientSocket(this)),
      m_relay(*this, *ClientSocket1),
      m_send(m_state, *this, m_relay),
      m_recipient(m_state, *this),
      m_numbers(m_state, *this, options.numberFile)
{
    platform::UseRealMessageBoxes();
    ClientSocket1->setObjectName(QStringLiteral("ClientSocket1"));
    ClientSocket1->SetAddress(options.relay.address);
    ClientSocket1->SetPort(options.relay.port);

    CreateElements();
    BindEvents();

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setTimerType(Qt::PreciseTimer);
    Timer1->setInterval(options.relay.tickInterval);
    connect(Timer1, &QTimer::timeout, this, [this] { platform::RunHandler([this] { m_relay.Timer1Timer(); }); });
    Timer1->start();

    FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::CreateElements()
{
    // Keeps the layout's widths where "MS Sans Serif" is missing.
    QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"));

    setObjectName(QStringLiteral("Form1"));
    move(379, 77);
    resize(603, 643);
    setWindowTitle(QStringLiteral("Tarvingov0.5"));
    setWindowIcon(ProgramIcon());
    QFont windowFont(QStringLiteral("MS Sans Serif"));
    windowFont.setPixelSize(11);
    setFont(windowFont);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(clBtnFace));
    setPalette(p);
    setAutoFillBackground(true);

    Label1 = PlaceLabel(this, "Label1", 24, 32, 145, 19, "Tarvingo to Russia", kArial16Bold);
    Label2 = PlaceLabel(this, "Label2", 24, 64, 129, 16, "Enter the number here", kArial13);
    Label3 = PlaceLabel(this, "Label3", 16, 88, 18, 19, "+7", kArial16Bold);
    Label4 = PlaceLabel(this, "Label4", 24, 320, 436, 17,
                        "Enter your message and press \"Enter\" or click on the \"Send\" button", kArial15);
    Label5 = PlaceLabel(this, "Label5", 24, 136, 92, 18, "Delivery status", {"Calibri", 15});
    Label6 = PlaceLabel(this, "Label6", 328, 48, 105, 16, "Click on a number", kArial13);
    Label7 = PlaceLabel(this, "Label7", 328, 64, 47, 16, "to insert", kArial13);
    Label8 = PlaceLabel(this, "Label8", 304, 344, 36, 14, "Label8", {"Arial", 11, true, clBlue});
    Label9 = PlaceLabel(this, "Label9", 40, 112, 3, 14, "", {"Arial", 11, true, clBlue});
    Label11 = PlaceLabel(this, "Label11", 24, 424, 336, 18, "Enter your mobile number to sign and press OK",
                         {"Arial", 15, true});
    Label16 = PlaceLabel(this, "Label16", 304, 376, 3, 14, "", {"Arial", 11, true, clGreen});
    Label17 = PlaceLabel(this, "Label17", 224, 376, 65, 14, "Limit per hour", kArial11);
    Label18 = PlaceLabel(this, "Label18", 336, 376, 73, 14, "free messages", kArial11);
    Image1 = PlaceImage(this, "Image1", SmilingFace());
    Label19 = PlaceLabel(this, "Label19", 67, 568, 3, 14, "", kArial11);
    Label19->SetBackground(StatusView::clLime);
    Label19->hide();
    Image2 = PlaceImage(this, "Image2", SadFace());
    Label21 = PlaceLabel(this, "Label21", 40, 88, 9, 19, "9", kArial16Bold);
    Label10 = PlaceLabel(this, "Label10", 176, 512, 248, 24, "Please, donate via PayPal", kArial21);
    Label12 = PlaceLabel(this, "Label12", 192, 480, 215, 24, "If you like this software", {"Arial", 21, false, clTeal});

    Button1 = Place<TButton>(this, "Button1", 24, 376, 137, 25, kArial11Bold);
    Button1->setText(QStringLiteral("Send"));
    Memo1 = Place<TMemo>(this, "Memo1", 24, 160, 273, 145);
    Memo1->setPlainText(QStringLiteral("Memo1"));
    Memo1->setTabChangesFocus(true);
    Edit2 = Place<TEdit>(this, "Edit2", 56, 88, 113, 21);
    Edit1 = Place<TEdit>(this, "Edit1", 24, 344, 273, 21);
    Edit1->setMaxLength(120);
    Edit1->setText(QStringLiteral("Edit1"));
    Edit1->setEnabled(false);
    ListBox1 = Place<TListBox>(this, "ListBox1", 328, 88, 137, 225);
    ListBox1->SetItemHeight(13);
    Button2 = Place<TButton>(this, "Button2", 200, 88, 121, 25, {"Arial", 11, true, clBlack});
    Button2->setText(QStringLiteral("Save number"));
    Button3 = Place<TButton>(this, "Button3", 200, 120, 121, 25, kArial11Bold);
    Button3->setText(QStringLiteral("Delete Number"));
    Edit3 = Place<TEdit>(this, "Edit3", 24, 448, 145, 21);
    Edit3->setMaxLength(12);
    Button4 = Place<TButton>(this, "Button4", 184, 448, 73, 25);
    Button4->setText(QStringLiteral("ОК"));
    Edit4 = Place<TEdit>(this, "Edit4", 208, 544, 185, 32, kArial21);
    Edit4->setText(QStringLiteral(TARVINGO_DONATION_ADDRESS));
    Edit4->setReadOnly(true);
    Edit4->setCursorPosition(0);

    QWidget* tabOrder[] = {Button1, Memo1, Edit2, Edit1, ListBox1, Button2, Button3, Edit3, Button4, Edit4};
    for (size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
}

void TForm1::BindEvents()
{
    Button1->OnClick = [this] { m_send.Button1Click(); };
    Button4->OnClick = [this] { m_send.Button4Click(); };
    Edit1->OnChange = [this] { m_send.Edit1Change(); };
    Edit1->OnKeyPress = [this](char& key) { m_send.Edit1KeyPress(key); };
    Edit2->OnChange = [this] { m_recipient.Edit2Change(); };
    Edit2->OnKeyPress = [this](char& key) { m_recipient.Edit2KeyPress(key); };
    ListBox1->OnClick = [this] { m_numbers.ListBox1Click(); };
    Button2->OnClick = [this] { m_numbers.Button2Click(); };
    Button3->OnClick = [this] { m_numbers.Button3Click(); };
    ClientSocket1->OnRead = [this](TClientSocket& socket) { m_relay.ClientSocket1Read(socket); };
    ClientSocket1->OnError = [this](TClientSocket& socket, TErrorEvent kind, int& code) {
        m_relay.ClientSocket1Error(socket, kind, code);
    };
}

void TForm1::FormCreate()
{
    RunFormCreate(m_numbers, *this, [this] { m_relay.Start(); });
}

void TForm1::FormClose() { platform::ShowMessage(QStringLiteral("Возвращайтесь, мы вас очень ждём!")); }

void TForm1::closeEvent(QCloseEvent* event)
{
    FormClose();
    event->accept();
}

QByteArray TForm1::Caption() const { return windows1251::Encode(UnescapeTitle(windowTitle())); }

void TForm1::SetCaption(const QByteArray& text)
{
    const QString title = EscapeTitle(windows1251::Decode(text));
    if (title != windowTitle())
        setWindowTitle(title);
}

void TForm1::ShowLabel19(const QByteArray& text, std::uint32_t background)
{
    Label19->SetBackground(background);
    Label19->SetCaption(text);
    Label19->show();
}

void TForm1::SetLimitText(const QByteArray& text)
{
    m_limitText = text;
    Label16->SetCaption(limit::Shown(text));
}
